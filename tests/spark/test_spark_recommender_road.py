"""A new user's road with recommender data on Spark (ANSI arithmetic on): a dataset made from one
denormalized frame, a recommender snapshot whose accuracy scan is stored with the same values as
on the pandas dataset of the same rows; and a Spark time series refused by the time-series scan."""

import math

import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.usefixtures("spark")

ALIKE = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse",
         "coverage", "personalisation", "intra_list_similarity"]


def frames(zero_vectors):
    """30 users with 6 of 12 items each, distinct scores; with `zero_vectors`, a user whose
    engagement is all 0 and an item whose metadata is all 0."""
    rng = np.random.default_rng(11)
    rows = []
    for u in range(30):
        items = rng.choice(12, 6, replace=False)
        scores = rng.permutation(np.linspace(1.0, 5.0, 6)) + rng.uniform(0, 0.1, 6)
        engagement = np.clip(np.round(scores + rng.normal(0, 1.0, 6)), 0, 5)
        if zero_vectors and u == 0:
            engagement[:] = 0.0
        rows += [(f"u{u:02d}", f"i{j:02d}", float(s), float(e))
                 for j, s, e in zip(items, scores, engagement)]
    frame = pd.DataFrame(rows, columns=["user_id", "item_id", "recommendation_score",
                                        "engagement_score"])
    features = rng.integers(0, 3, size=(12, 3)).astype(float)
    features[features.sum(axis=1) == 0, 0] = 1.0
    if zero_vectors:
        features[0] = 0.0
    meta = pd.DataFrame(features, columns=["g1", "g2", "g3"])
    meta.insert(0, "item_id", [f"i{j:02d}" for j in range(12)])
    return frame, meta


def stored_metrics(library_session):
    from tamrix_helmsy.core.db.models import Scan as ScanRecord
    library_session.expire_all()
    [record] = library_session.query(ScanRecord).order_by(ScanRecord.id.desc()).limit(1).all()
    return {m.name: m.value for m in record.metrics}


def scan(project, name, dataset, library_session):
    snapshot = project.recommender_snapshots.create(name=name, dataset=dataset)
    segments, _, _ = snapshot.scan_accuracy_metrics(threshold_interval=(0.0, 1e9))
    assert list(segments.name) == ["all"]
    return stored_metrics(library_session)


@pytest.mark.parametrize("zero_vectors", [False, True], ids=["plain", "zero-vectors"])
def test_recommender_scan_on_spark_agrees_with_pandas(spark, fresh_library_session,
                                                      zero_vectors):
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset
    from tamrix_helmsy.spark.datasets import SparkRecommenderDataset

    assert spark.conf.get("spark.sql.ansi.enabled") == "true"
    session = fresh_library_session.get_session()
    frame, meta = frames(zero_vectors)
    project = projects.open("recommender road")
    on_spark = scan(project, "spark", SparkRecommenderDataset.create_from_denormalized(
        spark.createDataFrame(frame), spark.createDataFrame(meta)), session)
    on_pandas = scan(project, "pandas",
                     PandasRecommenderDataset.create_from_denormalized(frame, meta), session)
    # The drift metrics need test-period frames: left out on both.
    assert sorted(on_spark) == sorted(on_pandas) == sorted(ALIKE)
    assert all(math.isfinite(v) for v in on_spark.values()), on_spark
    # A zero vector's pairs count as similarity 0 on pandas and are left out on Spark.
    same = ALIKE[:-2] if zero_vectors else ALIKE
    assert {n: on_spark[n] for n in same} == pytest.approx({n: on_pandas[n] for n in same},
                                                           abs=1e-9)


def test_a_spark_time_series_scan_names_the_unsupported_type(spark, fresh_library_session):
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.spark.datasets import SparkTimeSeriesDataset

    series = SparkTimeSeriesDataset(spark.createDataFrame([(1, 2.0), (2, 3.0)],
                                                          ["timestamp", "value"]))
    snapshot = projects.open("series").timeseries_snapshots.create(name="s", dataset=series)
    with pytest.raises(TypeError, match=r"^Unsupported data type: <class 'pyspark\.sql\..*"
                                        r"DataFrame'>\. Supported types are list"):
        snapshot.scan_timeseries_metrics()
