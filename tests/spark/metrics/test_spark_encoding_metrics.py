"""The Spark embedding drift and hypercube overlap through the core embedding metrics."""

import pytest

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def encodings(spark):
    import tamrix_helmsy.spark  # noqa: F401
    from tamrix_helmsy.core.metrics import encodings
    return encodings


def vectors(spark, *rows):
    from pyspark.ml.linalg import Vectors
    return spark.createDataFrame([(i, Vectors.dense(list(v))) for i, v in enumerate(rows)],
                                 ["item_id", "embedding"])


@pytest.mark.parametrize("base, comparison, drift, iou", [
    ([(1, 2), (3, 4)], [(2, 2)], 0.5, 0.0),
    ([(0, 0), (2, 2)], [(1, 1), (3, 3)], 1.0, 1 / 9),
    ([(0, 0), (4, 4)], [(1, 1), (2, 2)], 0.5, 1 / 16),
    ([(0, 5), (2, 5)], [(1, 5), (3, 5)], 0.5, 1 / 3),
], ids=["apart", "overlap", "inside", "flat-dimension"])
def test_embedding_metrics_on_spark_frames(spark, encodings, base, comparison, drift, iou):
    b, c = vectors(spark, *base), vectors(spark, *comparison)
    kw = dict(index_feature="item_id", extra=1)
    assert encodings.encoding_drift(base_embedding=b, comparison_embedding=c,
                                    **kw).value == pytest.approx(drift)
    assert encodings.hypercube_iou(base_embedding=b, comparison_embedding=c,
                                   **kw).value == pytest.approx(iou)
    assert encodings.hypercube_iou(base_embedding=c, comparison_embedding=b,
                                   **kw).value == pytest.approx(iou)


def test_overlap_of_many_small_extents_is_not_a_full_overlap(spark, encodings):
    # 400 dimensions of extent 0.1 underflow a plain product of volumes to 0 in both boxes.
    b = vectors(spark, [0.0] * 400, [0.1] * 400)
    c = vectors(spark, [0.05] * 400, [0.15] * 400)
    value = encodings.hypercube_iou(base_embedding=b, comparison_embedding=c,
                                    index_feature="item_id").value
    assert 0.0 < value < 1e-100


def test_embedding_errors(spark, encodings):
    only_index = spark.createDataFrame([(1,)], "item_id int")
    for metric in (encodings.encoding_drift, encodings.hypercube_iou):
        with pytest.raises(ValueError, match="^No encoding columns found.$"):
            metric(base_embedding=only_index, comparison_embedding=only_index,
                   index_feature="item_id")
