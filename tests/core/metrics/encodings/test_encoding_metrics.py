"""The encoding metric family: drift of the mean vector and overlap of the bounding boxes."""
import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics as metrics_package
import tamrix_helmsy.core.metrics.encodings as encodings
from tamrix_helmsy.core.datasets.pandas import PandasEmbeddingsDataset
from tamrix_helmsy.core.metrics.encodings import (ENCODING_METRICS_REGISTRY, encoding_drift,
                                                  encoding_metric, hypercube_iou,
                                                  proxy_encoding_metric)
from tamrix_helmsy.core.metrics.encodings.metrics import (get_proxy_metric_handler,
                                                          reset_metric_registry)


def vectors(rows, item="item_id"):
    """A frame of one vector per row, the identifier column last."""
    return pd.DataFrame({"embedding": [np.asarray(r, dtype=float) for r in rows],
                         item: range(len(rows))})


def block(rows):
    """The same vectors as the pandas embeddings dataset keeps them (one owned block)."""
    matrix = np.asarray(rows, dtype=float)
    df = pd.DataFrame(matrix, columns=[f"d{k}" for k in range(matrix.shape[1])])
    df.insert(0, "item_id", range(len(matrix)))
    return PandasEmbeddingsDataset(df).embedding_values


def values(base, comparison):
    return (encoding_drift(base, comparison, "item_id").value,
            hypercube_iou(base, comparison, "item_id").value)


B = [(0, 0), (2, 2)]
C = [(1, 1), (3, 3)]
CASES = {
    "worked-example": (B, C, 1.0, 1 / 9),
    "same-set": (B, B, 0.0, 1),
    "shifted": (B, [(x + 1, y - 3) for x, y in B], 2.0, 0.0),
    "inner-box": ([(0, 0), (4, 2)], [(1, 0.5), (2, 1.5)], 0.25, (1 * 1) / (4 * 2)),
    "disjoint-in-one-dimension": ([(0, 0), (1, 1)], [(2, 0), (3, 1)], 1.0, 0.0),
    "zero-extent-dimension": ([(0, 0)], [(1, 0)], 0.5, 0.0),
}


@pytest.mark.parametrize("road", [vectors, block], ids=["stacked-cells", "owned-block"])
@pytest.mark.parametrize("base, comparison, drift, iou", CASES.values(), ids=CASES.keys())
def test_values(road, base, comparison, drift, iou):
    got_drift, got_iou = values(road(base), road(comparison))
    assert got_drift == pytest.approx(drift) and isinstance(got_drift, float)
    assert got_iou == pytest.approx(iou) and type(got_iou) is type(iou)


def test_many_dimensions_no_longer_read_as_full_overlap():
    rng = np.random.default_rng(3)
    base = rng.uniform(0, 0.1, (50, 400))
    base[0], base[1] = 0.0, 0.1  # every dimension spans exactly [0, 0.1]
    value = hypercube_iou(block(base), block(base + 0.05), "item_id").value
    assert value == pytest.approx((0.05 / 0.15) ** 400, rel=1e-9) and 0 < value < 1e-180
    normal = rng.standard_normal((500, 384))
    assert hypercube_iou(block(normal), block(normal + 1.0), "item_id").value < 1e-6
    assert hypercube_iou(block(normal), block(normal.copy()), "item_id").value == 1


def test_block_and_stacked_roads_agree_exactly():
    rng = np.random.default_rng(5)
    base, comparison = rng.normal(size=(300, 24)), rng.normal(0.2, 1.3, (200, 24))
    base[4, 3] = -1e300
    assert values(block(base), block(comparison)) == values(vectors(base), vectors(comparison))
    stacked = float(np.mean(np.abs(base.mean(axis=0) - comparison.mean(axis=0))))
    assert values(block(base), block(comparison))[0] == stacked


def test_nan_and_integer_vectors():
    with_nan = vectors([(0.0, np.nan), (1.0, 1.0)])
    drift, iou = values(with_nan, vectors(C))
    assert math.isnan(drift) and math.isnan(iou) and isinstance(iou, float)
    ints = pd.DataFrame({"item_id": [1, 2], "embedding": [np.array([0, 0]), np.array([2, 2])]})
    assert values(ints, vectors(C)) == (1.0, pytest.approx(1 / 9))


@pytest.mark.parametrize("call, error, message", [
    (lambda: encoding_drift(vectors(B), vectors(C), "user"), ValueError,
     r"list.remove\(x\): x not in list"),
    (lambda: hypercube_iou(vectors(B)[["item_id"]], vectors(C), "item_id"), IndexError,
     "list index out of range"),
    (lambda: encoding_drift(vectors(B), vectors(C).rename(columns={"embedding": "e"}),
                            "item_id"), KeyError, "embedding"),
    (lambda: hypercube_iou(vectors([]), vectors(C), "item_id"), ValueError, "at least one array"),
    (lambda: hypercube_iou(vectors(B), vectors([(1, 1, 1)]), "item_id"), ValueError, "dimension"),
    (lambda: encoding_drift([[0, 1]], vectors(C), "item_id"), TypeError,
     "First positional argument must be of type"),
    (lambda: hypercube_iou(base_embedding=np.zeros(2), comparison_embedding=vectors(C),
                           index_feature="item_id"), TypeError,
     "Argument base_embedding must be of type <class 'pandas.core.frame.DataFrame'>."),
], ids=["no-identifier", "no-vector-column", "comparison-lacks-column", "no-rows",
        "different-lengths", "positional-non-frame", "keyword-non-frame"])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_extra_keywords_and_identifier_position():
    df = vectors(B)[["item_id", "embedding"]].assign(other=1)
    assert encoding_drift(df, vectors(C), index_feature="item_id", threshold=3).value == 1.0


def test_registry_reset_handlers_and_package():
    assert [f.__name__ for f in ENCODING_METRICS_REGISTRY] == ["encoding_drift", "hypercube_iou"]

    @encoding_metric
    def constant(base_embedding, comparison_embedding, index_feature, **_):
        return 0.25

    assert ENCODING_METRICS_REGISTRY[-1] is constant
    assert constant(1, 2, "i").value == 0.25
    reset_metric_registry()
    assert len(ENCODING_METRICS_REGISTRY) == 2

    class Frames(list):
        pass

    handler = proxy_encoding_metric("encoding_drift", Frames)(lambda **kw: 7.5)
    try:
        assert get_proxy_metric_handler("encoding_drift", Frames) is handler
        result = encoding_drift(base_embedding=Frames(), comparison_embedding=None,
                                index_feature="i")
        assert (result.name, result.value) == ("encoding_drift", 7.5)
    finally:
        del encodings.metrics.__dict__["__ENCODING_METRIC_HANDLER_REGISTRY"]["encoding_drift"][
            Frames]
    assert encodings.__all__ == ["ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift",
                                 "encoding_metric", "hypercube_iou", "proxy_encoding_metric"]


def test_metrics_package_star_import():
    namespace = {}
    exec("from tamrix_helmsy.core.metrics import *", namespace)
    names = sorted(name for name in namespace if name != "__builtins__")
    assert names == metrics_package.__all__ and len(names) == 10
    assert namespace["encoding_metric"] is encoding_metric
    from tamrix_helmsy.core.metrics.bias import proxy_bias_metric
    assert namespace["proxy_bias_metric"] is proxy_bias_metric
    assert not hasattr(metrics_package, "zscore")
