"""Time-series profile scan pipeline: profile selection, keywords reaching the profiles, absent
series left out, and the threshold test's issues, aggregates and summary."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from tamrix_helmsy.core.metrics.timeseries import (TIMESERIES_METRICS_REGISTRY,
                                                   proxy_timeseries_metric, timeseries_metric)
from tamrix_helmsy.core.pipelines import identify_timeseries_pipeline as module
from tamrix_helmsy.core.pipelines.identify_timeseries_pipeline import (CalculateTimeseriesMetrics,
                                                                       TimeseriesPipeline)
from tamrix_helmsy.core.store import Store

pytestmark = pytest.mark.filterwarnings("ignore::Warning")

HOURS = pd.date_range("2024-01-01", periods=24 * 7, freq="h")
CYCLE = pd.Series(10 + 3 * np.sin(2 * np.pi * np.arange(len(HOURS)) / 24)
                  + np.random.default_rng(0).normal(0, 0.3, len(HOURS)), index=HOURS)
NAMES = [f.__name__ for f in TIMESERIES_METRICS_REGISTRY]


class Run:
    """What the test step reads: a store with `metrics`, and the pipeline's recorders."""

    def __init__(self, metrics, issue_storage_limit=10000):
        self.store = Store()
        self.store.metrics = metrics
        self.issues, self.segments, self.aggregate_issues = [], [], []
        self.issue_storage_limit = issue_storage_limit

    def add_issue(self, issue):
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(issue)

    def add_segment(self, segment):
        self.segments.append(segment)

    def add_aggregate_issue(self, aggregate):
        self.aggregate_issues.append(aggregate)


def threshold_test(metrics, lookup=None, **kwargs):
    run = Run(metrics, **kwargs)
    module.TestMetricIssue(threshold_lookup=lookup,
                    metrics_list=TIMESERIES_METRICS_REGISTRY).execute(logging.getLogger("t"), run)
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in run.aggregate_issues}
    return run, counts


@pytest.fixture
def restored_registry():
    saved = list(TIMESERIES_METRICS_REGISTRY)
    yield
    TIMESERIES_METRICS_REGISTRY[:] = saved


def test_single_series_scan_leaves_out_what_it_cannot_compute(caplog):
    dataset = PandasTimeSeriesDataset(CYCLE, "hourly", predictions=CYCLE * 1.01)
    pipeline = TimeseriesPipeline(dataset=dataset, threshold_lookup=None, period=24)
    assert pipeline.TYPE == "timeseries-metrics-issue" and pipeline.store.tags == [
        "Timeseries pipeline."]
    with caplog.at_level(logging.INFO):
        pipeline.run()
    metrics = pipeline.store.metrics
    left_out = ["anomalies_statistical_drift_profile", "rca_model_overfitting_check_profile"]
    assert list(metrics) == [n for n in NAMES if n not in left_out]
    [line] = [r.getMessage() for r in caplog.records if "Left out" in r.getMessage()]
    assert all(name in line for name in left_out)
    assert any(r.getMessage().startswith("Computed drift metrics for the encodings dataset {")
               for r in caplog.records)
    # period=24 reached both profiles that name it.
    assert metrics["rca_seasonality_strength_check_profile"]["stvr"] > 0.9
    issues = set(pipeline.get_issues_summary()["issue"])
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold",
            "num_of_acf_peaks_above_threshold"} <= issues
    [segment] = pipeline.get_segments()
    assert segment.name == "all" and segment.tags == set(NAMES)


def test_filter_and_comparison_series():
    base = PandasTimeSeriesDataset(CYCLE, "base")
    shifted = PandasTimeSeriesDataset(CYCLE + 5, "shifted")
    pipeline = TimeseriesPipeline(
        dataset=base, comparison_dataset=shifted, threshold_lookup=None,
        metric_filter=["anomalies_statistical_drift_profile", "regularity_stl_decomposition_profile",
                       "unknown"])
    pipeline.run()
    assert list(pipeline.store.metrics) == ["regularity_stl_decomposition_profile",
                                            "anomalies_statistical_drift_profile"]
    assert {"ks_pvalue_below_threshold", "t_pvalue_below_threshold"} <= set(
        pipeline.get_issues_summary()["issue"])
    empty = TimeseriesPipeline(dataset=base, threshold_lookup=None, metric_filter=[])
    empty.run()
    assert empty.store.metrics == {} and empty.get_issues_output() == []


def test_keywords_reach_the_profiles_and_repeats_are_refused(restored_registry):
    seen = []

    @timeseries_metric
    def probe(dataset, predictions, date_col=None, **kwargs):
        seen.append((predictions, date_col, kwargs))
        return {}

    class WithTime(PandasTimeSeriesDataset):
        time_identifier = "stamp"

    step = CalculateTimeseriesMetrics(WithTime(CYCLE, "t", predictions=CYCLE), None,
                                      ["probe"], period=12)
    run = Run({})
    step.execute(logging.getLogger("t"), run)
    assert seen[0][1:] == ("stamp", {"comparison_dataset": None,
                                     "comparison_dataset_predictions": None, "period": 12})
    assert step.metrics == [probe]
    with pytest.raises(TypeError, match="date_col"):
        CalculateTimeseriesMetrics(WithTime(CYCLE, "t", CYCLE), None, ["probe"],
                                   date_col="x").execute(logging.getLogger("t"), Run({}))
    with pytest.raises(TypeError, match="store"):
        TimeseriesPipeline(dataset=None, threshold_lookup=None, store=Store())


def test_handler_for_the_dataset_type_keeps_a_profile_that_lacks_a_series():
    class Special(pd.Series):
        pass

    calls = []
    proxy_timeseries_metric("anomalies_statistical_drift_profile", Special)(
        lambda **kwargs: calls.append(kwargs) or {"ks_pvalue": 0.5, "t_pvalue": 0.5})
    data = Special(CYCLE.values, index=HOURS)
    step = CalculateTimeseriesMetrics(PandasTimeSeriesDataset(data, "s"), None,
                                      ["anomalies_statistical_drift_profile"])
    run = Run({})
    step.execute(logging.getLogger("t"), run)
    assert calls[0]["comparison_dataset"] is None
    assert run.store.metrics == {"anomalies_statistical_drift_profile": {"ks_pvalue": 0.5,
                                                                         "t_pvalue": 0.5}}


def test_default_table_is_fresh_and_a_given_table_replaces_it():
    a, b = module.TestMetricIssue(), module.TestMetricIssue(threshold_lookup={})
    assert a.threshold_lookup == b.threshold_lookup and a.threshold_lookup is not b.threshold_lookup
    assert len([s for p in a.threshold_lookup.values() for s in p]) == 15
    assert a.threshold_lookup["rca_residual_diagnostics_profile"]["adf_pvalue"] == (None,
                                                                                     0.0499999)
    assert "regularity_statistical_distribution_profile" not in a.threshold_lookup
    a.threshold_lookup.clear()
    assert module.TestMetricIssue().threshold_lookup
    own = {"rca_seasonality_strength_check_profile": {"stvr": (None, 0.3)}}
    run, counts = threshold_test({"rca_seasonality_strength_check_profile": {"stvr": 0.5},
                          "regularity_acf_pacf_analysis_profile": {"num_of_acf_peaks": 3}}, own)
    assert counts == {"stvr_below_threshold": (1, 0), "stvr_above_threshold": (1, 1)}


@pytest.mark.parametrize("stvr, found", [(0.2, False), (0.2000001, True), (math.nan, False)],
                         ids=["on-bound", "over", "nan"])
def test_strict_bounds(stvr, found):
    run, counts = threshold_test({"rca_seasonality_strength_check_profile": {"stvr": stvr}})
    assert counts["stvr_above_threshold"] == (1, int(found))
    assert counts["stvr_below_threshold"] == (1, 0)
    assert len(run.issues) == int(found)


def test_a_finding_counts_one_test_and_carries_the_whole_result():
    result = {"num_of_acf_peaks": 2, "num_of_pacf_peaks": 0, "acf_values": [1.0]}
    run, counts = threshold_test({"regularity_acf_pacf_analysis_profile": result})
    assert counts == {"num_of_acf_peaks_below_threshold": (1, 0),
                      "num_of_acf_peaks_above_threshold": (1, 1),
                      "num_of_pacf_peaks_below_threshold": (1, 0),
                      "num_of_pacf_peaks_above_threshold": (1, 0)}
    [issue] = run.issues
    assert (issue.name, issue.segment, issue.threshold, issue.metric_value) == (
        "num_of_acf_peaks_above_threshold", "all", (None, 0), result)
    assert issue.metric.__name__ == "regularity_acf_pacf_analysis_profile"
    summary = run.store.issues_summary
    assert summary.to_dict("records") == [{"issue": "num_of_acf_peaks_above_threshold",
                                           "feature": None, "metric": "num_of_acf_peaks",
                                           "segment": ["all"]}]


def test_a_statistic_under_two_profiles_keeps_its_counts():
    run, counts = threshold_test({
        "regularity_stationarity_checks_profile": {"adf_pvalue": 0.01, "kpss_pvalue": 0.1},
        "rca_residual_diagnostics_profile": {"shapiro_pvalue": 0.5, "ljungbox_pvalue": 0.5,
                                             "adf_pvalue": 0.01, "wMAPE": 1.0}})
    assert counts["adf_pvalue_below_threshold"] == (2, 1)
    assert counts["adf_pvalue_above_threshold"] == (2, 0)
    assert [i.name for i in run.issues] == ["adf_pvalue_below_threshold",
                                            "kpss_pvalue_above_threshold"]


def test_uncomputed_statistics_are_left_untested(caplog):
    with caplog.at_level(logging.WARNING):
        run, counts = threshold_test({
            "anomalies_value_consistency_profile": {"outliers": [],
                                                    "message": "No variability in data"},
            "regularity_stationarity_checks_profile": {"adf_pvalue": None, "kpss_pvalue": None,
                                                       "error": "boom"}})
    assert counts["num_of_outliers_above_threshold"] == (0, 0) and run.issues == []
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warned) == 3 and "num_of_outliers" in warned[0]
    assert "anomalies_value_consistency_profile" in warned[0]
    assert list(run.store.issues_summary.columns) == ["issue", "feature", "metric", "segment"]


def test_unbounded_statistic_is_never_read_and_segments_are_kept():
    stl = "regularity_stl_decomposition_profile"
    run = Run({stl: {}})
    run.store.segment_masks = {"all": [True], "young": [True, False]}
    run.store.segment_business_rules = {"all": "all", "young": "age < 30"}
    module.TestMetricIssue({stl: {"absent": (None, None)}}, [TIMESERIES_METRICS_REGISTRY[0]]).execute(
        logging.getLogger("t"), run)
    assert [s.name for s in run.segments] == ["all", "young"]
    assert {a.name: a.total_issues_tested for a in run.aggregate_issues} == {
        "absent_below_threshold": 1, "absent_above_threshold": 1}


def test_storage_limit_keeps_every_summary_row():
    metrics = {"regularity_acf_pacf_analysis_profile": {"num_of_acf_peaks": 1,
                                                        "num_of_pacf_peaks": 1}}
    run, _ = threshold_test(metrics, issue_storage_limit=1)
    assert len(run.issues) == 1 and len(run.store.issues_summary) == 2


def test_missing_metrics_fail_the_step():
    run = Run({})
    del run.store.metrics
    with pytest.raises(AttributeError, match="metrics"):
        module.TestMetricIssue().execute(logging.getLogger("t"), run)
    with pytest.raises(KeyError, match="regularity_stl_decomposition_profile"):
        module.TestMetricIssue().execute(logging.getLogger("t"), Run(
            {"regularity_stl_decomposition_profile": {"seasonality_ratio": 0.5}}))
