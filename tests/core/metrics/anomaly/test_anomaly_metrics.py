"""Per-value anomaly scores of a numeric series."""
import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics.anomaly as anomaly
from tamrix_helmsy.core.metrics.anomaly import metrics


def test_package_exports_the_family_in_order():
    assert anomaly.__all__ == ["ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric",
                               "get_proxy_metric_handler", "anomaly_metric", "zscore", "mad",
                               "iqr", "reset_metric_registry"]
    assert anomaly.ANOMALY_METRICS_REGISTRY == [metrics.zscore, metrics.mad, metrics.iqr]
    assert anomaly.zscore is metrics.zscore


def test_scores_against_pandas_and_numpy():
    x = pd.Series([1.0, 2.0, 2.5, 4.0, 10.0, -3.0], index=list("abcdef"), name="v")
    z = anomaly.zscore(x)
    assert z.index.equals(x.index) and z.name == "v" and z.dtype == "float64"
    np.testing.assert_allclose(z, ((x - x.mean()) / x.std()).abs())
    med = x.median()
    np.testing.assert_allclose(anomaly.mad(x), (x - med).abs() / (x - med).abs().median())
    q1, q3 = np.quantile(x, 0.25), np.quantile(x, 0.75)
    expected = np.maximum((q1 - x) / (q3 - q1), 0) + np.maximum((x - q3) / (q3 - q1), 0)
    assert anomaly.iqr(x).tolist() == expected.tolist()  # NumPy's interpolation, bit for bit


@pytest.mark.parametrize("values, zscore, mad, iqr", [
    ([5.0], [0.0], [0.0], [np.nan]),
    ([3.0, 3.0, 3.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [np.nan] * 3),
    ([1.0, 1.0, 1.0, 7.0], None, [0.0, 0.0, 0.0, np.inf], None),
    ([], [], [], []),
], ids=["one-value", "constant", "zero-mad", "empty"])
def test_edges(values, zscore, mad, iqr):
    x = pd.Series(values, dtype="float64")
    for fn, expected in ((anomaly.zscore, zscore), (anomaly.mad, mad), (anomaly.iqr, iqr)):
        if expected is not None:
            np.testing.assert_array_equal(fn(x).to_numpy(), np.array(expected, dtype=float))


@pytest.mark.parametrize("x", [
    pd.Series([1.0, 2.0, np.nan, 4.0, 40.0]),
    pd.Series([1, 2, pd.NA, 4, 40], dtype="Int64"),
    pd.Series([1.0, 2.0, None, 4.0, 40.0], dtype="Float64"),
], ids=["float-nan", "Int64", "Float64"])
def test_a_missing_value_scores_only_its_own_position(x):
    present = pd.Series([1.0, 2.0, 4.0, 40.0])
    keep = [0, 1, 3, 4]
    assert anomaly.zscore(x)[2] == 0.0 and anomaly.mad(x)[2] == 0.0
    np.testing.assert_allclose(anomaly.zscore(x)[keep], anomaly.zscore(present))
    np.testing.assert_allclose(anomaly.mad(x)[keep], anomaly.mad(present))
    # Quartiles over the present values: one missing value blanks only its own score.
    scores = anomaly.iqr(x)
    assert np.isnan(scores[2])
    np.testing.assert_array_equal(scores[keep].to_numpy(), anomaly.iqr(present).to_numpy())
    assert scores[4] > 0 and scores[1] == 0.0


def test_quartile_bounds_score_zero_and_a_half_range_outside_scores_a_half():
    # q1 = 1 and q3 = 3: the bounds score 0, values one unit outside score 0.5.
    assert anomaly.iqr(pd.Series([0.0, 1.0, 2.0, 3.0, 4.0])).tolist() == [0.5, 0, 0, 0, 0.5]


def test_handlers_types_and_registry():
    class Mine(pd.Series):
        pass

    seen = {}

    @anomaly.proxy_anomaly_metric("zscore", list)
    def on_lists(data, **kwargs):
        seen.update(kwargs)
        return "handled"

    try:
        assert anomaly.get_proxy_metric_handler("zscore", list) is on_lists
        assert anomaly.zscore([1, 2], flag=True) == "handled" and seen == {"flag": True}
        with pytest.raises(TypeError, match="^Unable to handle MAD calculation for type "
                                            "<class 'list'>$"):
            anomaly.mad([1, 2])
        with pytest.raises(TypeError, match="^Unable to handle IQR calculation for type "
                                            "<class 'numpy.ndarray'>$"):
            anomaly.iqr(np.arange(3.0))
        assert anomaly.zscore(Mine([1.0, 3.0]), ignored=1).tolist() == [
            pytest.approx(0.7071067811865476)] * 2
    finally:
        metrics.__dict__["__ANOMALY_METRIC_HANDLER_REGISTRY"]["zscore"].pop(list)

    def extra(data):
        return data

    assert anomaly.anomaly_metric(extra) is extra and anomaly.anomaly_metric(extra) is extra
    assert anomaly.ANOMALY_METRICS_REGISTRY.count(extra) == 1
    anomaly.reset_metric_registry()
    assert anomaly.ANOMALY_METRICS_REGISTRY == [metrics.zscore, metrics.mad, metrics.iqr]
