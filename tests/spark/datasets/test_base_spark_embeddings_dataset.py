"""The Spark embeddings dataset."""

import pytest

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def Dataset(spark):
    from tamrix_helmsy.spark.datasets import SparkEmbeddingsDataset
    return SparkEmbeddingsDataset


def test_assembles_vectors_and_answers_the_interface(spark, Dataset):
    from tamrix_helmsy.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend

    df = spark.createDataFrame([(1.0, 7, 2.0), (3.0, 8, 4.0), (3.0, 8, 5.0)],
                               "a double, item_id int, b double")
    ds = Dataset(df)
    assert ds.name == "anonymous" and ds.item_identifier == "item_id"
    assert ds.backend is EmbeddingsDatasetBackend.SPARK
    assert ds.embedding_values.columns == ["item_id", "embedding"]
    assert list(ds.embedding_values_for(7)) == [1.0, 2.0]
    assert ds.number_of_items == 3 and ds.items.columns == ["item_id"]
    assert ds.checksum == Dataset(df.orderBy("b", ascending=False), name="").checksum
    assert ds.id == "dataset_" + ds.checksum[:8]
    with pytest.raises(ValueError, match='^No item with id "42" in the dataset.$'):
        ds.embedding_values_for(42)
    with pytest.raises(ValueError, match='^No item with id "None" in the dataset.$'):
        ds.embedding_values_for(None)


def test_empty_frame_and_drift_scan_metrics(spark, Dataset):
    from tamrix_helmsy.core.metrics.encodings import encoding_drift

    empty = Dataset(spark.createDataFrame([], "item_id int, a double"), name="e")
    assert empty.checksum == "0" and empty.id == "dataset_0" and empty.number_of_items == 0
    base = Dataset(spark.createDataFrame([(1, 0.0), (2, 2.0)], "item_id int, a double"))
    other = Dataset(spark.createDataFrame([(1, 1.0), (2, 3.0)], "item_id int, a double"))
    assert encoding_drift(base_embedding=base.embedding_values,
                          comparison_embedding=other.embedding_values,
                          index_feature=base.item_identifier).value == 1.0


def test_embeddings_snapshot_drift_scan_matches_pandas(spark, Dataset):
    import numpy as np
    import pandas as pd

    from tamrix_helmsy.core.datasets.pandas.pandas_embeddings_dataset import \
        PandasEmbeddingsDataset
    from tamrix_helmsy.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

    def frame(shift, seed):
        rng = np.random.default_rng(seed)
        df = pd.DataFrame(rng.normal(shift, 1.0, (40, 4)), columns=[f"e{k}" for k in range(4)])
        df.insert(0, "item_id", [f"item-{i}" for i in range(40)])
        return df

    base, shifted = frame(0.0, 0), frame(0.8, 1)
    results = []
    for make in (lambda f: PandasEmbeddingsDataset(f), lambda f: Dataset(spark.createDataFrame(f))):
        snapshot = EmbeddingsSnapshotManager(None).create(
            name="s", dataset=make(base), comparison_dataset=make(shifted))
        segments, issues, _ = snapshot.scan_drift_metrics()
        results.append(sorted(issues["name"].tolist()) if len(issues) else [])
    assert results[0] == results[1]
