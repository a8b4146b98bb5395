"""The time-series profile family: registry, handlers, series input and the nine profiles."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics.timeseries as ts
from tamrix_helmsy.core.metrics.timeseries import metrics as module

pytestmark = pytest.mark.filterwarnings("ignore::Warning")

NAMES = [
    "regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
    "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
    "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
    "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
    "rca_seasonality_strength_check_profile",
]

HOURS = pd.date_range("2024-01-01", periods=24 * 7, freq="h")
CYCLE = pd.Series(10 + 3 * np.sin(2 * np.pi * np.arange(len(HOURS)) / 24)
                  + np.random.default_rng(0).normal(0, 0.3, len(HOURS)), index=HOURS)


def value(profile, *args, **kwargs):
    record = getattr(ts, profile)(*args, **kwargs)
    assert record.name == profile
    return record.value


@pytest.fixture
def restored_registry():
    saved = list(ts.TIMESERIES_METRICS_REGISTRY)
    yield ts.TIMESERIES_METRICS_REGISTRY
    ts.TIMESERIES_METRICS_REGISTRY[:] = saved


def test_package_surface_and_registry_order():
    assert ts.__all__[:7] == ["TIMESERIES_METRICS_REGISTRY", "proxy_timeseries_metric",
                              "timeseries_metric", "TimeseriesMetric", "get_proxy_metric_handler",
                              "register_timeseries_metric", "reset_metric_registry"]
    assert ts.__all__[7:] == NAMES
    assert [f.__name__ for f in ts.TIMESERIES_METRICS_REGISTRY] == NAMES
    assert not hasattr(ts, "_to_series") and not hasattr(module, "with_handler")
    assert module.TimeseriesMetric("a", 1.0) == module.TimeseriesMetric("a", 1.0)


def test_reset_keeps_the_builtin_profiles(restored_registry):
    @ts.timeseries_metric
    def custom(dataset, **kwargs):
        return {"n": len(dataset)}

    assert restored_registry[-1] is custom and custom([1, 2]).value == {"n": 2}
    ts.register_timeseries_metric(custom)
    assert restored_registry.count(custom) == 1
    ts.reset_metric_registry()
    ts.reset_metric_registry()
    assert [f.__name__ for f in restored_registry] == NAMES


def test_handlers_are_found_by_exact_type_of_dataset():
    class Frame(pd.Series):
        pass

    calls = []

    class Marker(list):
        pass

    def handler(**kwargs):
        calls.append(kwargs)
        return "handled"

    assert ts.get_proxy_metric_handler("regularity_stl_decomposition_profile", Marker) is None
    assert ts.proxy_timeseries_metric("regularity_stl_decomposition_profile", Marker)(
        handler) is handler
    assert value("regularity_stl_decomposition_profile", Marker([1.0]), extra=1) == "handled"
    assert calls == [{"dataset": [1.0], "period": 7, "date_col": None, "extra": 1}]
    ts.proxy_timeseries_metric("rca_model_overfitting_check_profile", Marker)(handler)
    value("rca_model_overfitting_check_profile", Marker([1.0]), None, None, None)
    assert list(calls[-1]) == ["dataset", "predictions", "comparison_dataset",
                               "comparison_dataset_predictions", "date_col"]
    # A subclass finds no handler and takes the built-in road.
    sub = value("regularity_statistical_distribution_profile", Frame([1.0, 2.0, 3.0]))
    assert sub == {"mean": 2.0, "variance": 1.0, "skew": 0.0}


@pytest.mark.parametrize("data, expected", [
    ([1.0, np.nan, 3.0], pd.Series([1.0, 3.0], index=[0, 2])),
    (np.array([np.nan, 2.0]), pd.Series([2.0], index=[1])),
    (pd.DataFrame({"a": [1.0, None], "b": [None, 2.0]}, index=["x", "y"]),
     pd.Series([1.0], index=["x"], name="a")),
    (pd.Series([pd.NA, 4], dtype="Int64"), pd.Series([4], index=[1], dtype="Int64")),
], ids=["list", "array", "frame-first-column", "nullable"])
def test_to_series(data, expected):
    pd.testing.assert_series_equal(module._to_series(data), expected)


@pytest.mark.parametrize("data", [(1.0, 2.0), None, "text"], ids=["tuple", "none", "text"])
def test_unsupported_input_raises_out_of_the_profiles(data):
    with pytest.raises(TypeError) as error:
        module._to_series(data)
    assert str(error.value) == (f"Unsupported data type: {type(data)}. Supported types are list, "
                                "numpy.ndarray, and pandas.Series.")
    with pytest.raises(TypeError):
        ts.regularity_stationarity_checks_profile(data)
    # A profile called directly without its second series still raises.
    with pytest.raises(TypeError):
        ts.anomalies_statistical_drift_profile([1.0], data)


EMPTY_RESULTS = {
    "regularity_stl_decomposition_profile": {"trend": [], "seasonal": [], "residual": [],
                                             "seasonality_ratio": None, "message": "Empty series"},
    "regularity_acf_pacf_analysis_profile": {"acf_values": [], "pacf_values": [], "acf_peaks": [],
                                             "pacf_peaks": [], "num_of_acf_peaks": 0,
                                             "num_of_pacf_peaks": 0},
    "regularity_statistical_distribution_profile": {"mean": None, "variance": None, "skew": None,
                                                    "error": "Empty series"},
    "regularity_stationarity_checks_profile": {"adf_stat": None, "adf_pvalue": None,
                                               "kpss_stat": None, "kpss_pvalue": None,
                                               "error": "Empty series"},
    "anomalies_value_consistency_profile": {"outliers": [], "num_of_outliers": None,
                                            "error": "Empty series"},
    "anomalies_statistical_drift_profile": {"message": "One or both datasets are empty.",
                                            "ks_stat": None, "ks_pvalue": None, "t_stat": None,
                                            "t_pvalue": None},
    "rca_residual_diagnostics_profile": {"error": "Empty residuals or original data",
                                         "shapiro_pvalue": None, "ljungbox_pvalue": None,
                                         "adf_pvalue": None, "wMAPE": None},
    "rca_model_overfitting_check_profile": {
        "message": "Empty data provided for model overfitting check"},
    "rca_seasonality_strength_check_profile": {"error": "Empty series", "stvr": None},
}


@pytest.mark.parametrize("profile", NAMES)
def test_empty_input_gives_the_fixed_result_fresh_each_call(profile, caplog):
    empty = [np.nan]
    args = {"anomalies_statistical_drift_profile": ([1.0], empty),
            "rca_residual_diagnostics_profile": (empty, empty),
            "rca_model_overfitting_check_profile": ([1.0], [1.0], empty, empty)}
    first = value(profile, *args.get(profile, (empty,)))
    assert first == EMPTY_RESULTS[profile] and list(first) == list(EMPTY_RESULTS[profile])
    for item in first.values():
        if isinstance(item, list):
            item.append("changed")
    assert value(profile, *args.get(profile, ([],))) == EMPTY_RESULTS[profile]
    assert not caplog.records


FAILURES = [
    ("regularity_stl_decomposition_profile", ["a", "b", "c"] * 6, "Error in STL Decomposition: "),
    ("regularity_acf_pacf_analysis_profile", [1.0, 2.0, 3.0, 4.0],
     "Error in ACF/PACF analysis: "),
    ("regularity_statistical_distribution_profile", [object(), object()],
     "Error in statistical distribution profiling: "),
    ("regularity_stationarity_checks_profile", ["a"] * 30, "Error in stationarity checks: "),
    ("rca_seasonality_strength_check_profile", ["a", "b", "c"] * 6,
     "Error in seasonality strength check: "),
    ("rca_residual_diagnostics_profile", [1.0, 2.0], "Error in residual diagnostics: "),
]


@pytest.mark.parametrize("profile, data, prefix", FAILURES,
                         ids=[f"{p}-{i}" for i, (p, _, _) in enumerate(FAILURES)])
def test_failures_are_logged_with_traceback_and_returned(profile, data, prefix, caplog):
    extra = (data,) if profile == "rca_residual_diagnostics_profile" else ()
    result = value(profile, data, *extra)
    assert result["error"] and list(result)[-1] == "error"
    assert all(v in (None, [], 0) for k, v in result.items() if k != "error")
    [record] = [r for r in caplog.records if r.name == "root"]
    assert record.levelno == logging.ERROR and record.exc_info
    assert record.getMessage() == prefix + result["error"]


def test_decomposition_and_seasonality_strength():
    stl = value("regularity_stl_decomposition_profile", CYCLE, period=24)
    assert [len(stl[k]) for k in ("trend", "seasonal", "residual")] == [len(CYCLE)] * 3
    assert 0.9 < stl["seasonality_ratio"] < 1.0
    assert value("rca_seasonality_strength_check_profile", CYCLE, period=24) == {
        "stvr": stl["seasonality_ratio"]}
    constant = [4] * 30
    assert value("regularity_stl_decomposition_profile", constant)["seasonality_ratio"] == 0
    stvr = value("rca_seasonality_strength_check_profile", constant)["stvr"]
    assert stvr == 0 and type(stvr) is int
    rejected = value("regularity_stl_decomposition_profile", CYCLE, period=1)
    assert rejected["seasonality_ratio"] is None and "period" in rejected["error"]


def test_distribution_single_value():
    result = value("regularity_statistical_distribution_profile", [5.0])
    assert result["mean"] == 5.0 and math.isnan(result["variance"]) and math.isnan(result["skew"])


def test_autocorrelation_and_stationarity():
    result = value("regularity_acf_pacf_analysis_profile", CYCLE)
    assert len(result["acf_values"]) == len(result["pacf_values"]) == 11
    assert result["acf_peaks"] == [lag for lag in range(1, 11) if result["acf_values"][lag] > 0.8]
    assert result["num_of_acf_peaks"] == len(result["acf_peaks"]) > 0
    # Lag 0 is skipped and a value equal to the threshold is no peak.
    at = value("regularity_acf_pacf_analysis_profile", CYCLE, threshold=result["acf_values"][2])
    assert at["acf_peaks"] == [1] and at["acf_values"] == result["acf_values"]
    stationary = value("regularity_stationarity_checks_profile", CYCLE.values)
    assert list(stationary) == ["adf_stat", "adf_pvalue", "kpss_stat", "kpss_pvalue"]
    assert stationary["adf_pvalue"] < 0.05


@pytest.mark.parametrize("data, kwargs, expected", [
    ([1, 1, 1, 1], {}, {"outliers": [], "message": "No variability in data"}),
    ([5], {}, {"num_of_outliers": 0, "outliers": []}),
    ([1, 1, 1, 1], {"method": "IQR"}, {"num_of_outliers": 0, "outliers": []}),
    ([1, None, 1, 1, 1, 1, 1, 1, 1, 100], {"method": "iqr"}, {"num_of_outliers": 1,
                                                              "outliers": [9]}),
    ([0.0] * 9 + [10.0], {"z_threshold": 2.85}, {"num_of_outliers": 0, "outliers": []}),
    ([0.0] * 9 + [10.0], {"z_threshold": 2.8}, {"num_of_outliers": 1, "outliers": [9]}),
    ([1, 2], {"method": " iqr"}, {"outliers": [], "message": "Invalid method specified:  iqr"}),
], ids=["zero-spread", "single", "iqr-no-spread", "iqr-labels", "z-under", "z-over",
        "unknown-method"])
def test_value_consistency(data, kwargs, expected):
    assert value("anomalies_value_consistency_profile", data, **kwargs) == expected


def test_value_consistency_labels_and_failure(caplog):
    spike = CYCLE.copy()
    spike.iloc[5] = 100.0
    assert value("anomalies_value_consistency_profile", spike)["outliers"] == [HOURS[5]]
    failed = value("anomalies_value_consistency_profile", [1.0, 2.0], method=None)
    assert failed["num_of_outliers"] is None and failed["outliers"] == []
    assert caplog.records[-1].getMessage().startswith("Error in value consistency check: ")


def test_drift():
    same = value("anomalies_statistical_drift_profile", [1.0, 2.0, 3.0], [1.0, 2.0, 3.0])
    assert same["ks_stat"] == 0 and same["ks_pvalue"] == 1
    shifted = value("anomalies_statistical_drift_profile", CYCLE + 5, CYCLE)
    assert shifted["ks_pvalue"] < 0.05 and shifted["t_pvalue"] < 0.05 and shifted["t_stat"] > 0


def test_residuals_and_overfitting():
    actual = pd.Series([1.0, 2.0, 3.0, 4.0], index=list("abcd"))
    exact = value("rca_model_overfitting_check_profile", actual, actual, actual, actual)
    assert exact == {"wMAPE_train": 0.0, "wMAPE_test": 0.0}
    # Unshared labels give missing residuals that add nothing to the numerator.
    shifted = pd.Series([2.0, 2.0], index=["a", "z"])
    partial = value("rca_model_overfitting_check_profile", actual, shifted, actual, actual)
    assert partial["wMAPE_train"] == pytest.approx(100.0 * 1.0 / 10.0)
    zeros = value("rca_model_overfitting_check_profile", [0.0, 0.0], [1.0, 0.0], [1.0], [1.0])
    assert zeros["wMAPE_train"] == math.inf
    empty_test = value("rca_model_overfitting_check_profile", [1.0], [1.0], [], [])
    assert list(empty_test) == ["message"]
    predictions = CYCLE + np.random.default_rng(1).normal(0, 0.5, len(CYCLE))
    diagnostics = value("rca_residual_diagnostics_profile", CYCLE, predictions, lags=5)
    assert list(diagnostics) == ["shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE"]
    from statsmodels.stats.diagnostic import acorr_ljungbox
    expected = acorr_ljungbox(predictions - CYCLE, lags=[5])["lb_pvalue"].iloc[-1]
    assert diagnostics["ljungbox_pvalue"] == expected and 0 < diagnostics["wMAPE"] < 20
