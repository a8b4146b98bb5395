import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from tamrix_helmsy.core.metrics.accuracy.metrics import (ACCURACY_METRICS_REGISTRY,
                                                         accuracy_metric,
                                                         reset_accuracy_metric_registry)
from tamrix_helmsy.core.snapshots.snapshot_scans import AccuracyMetricScan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

NO_PREDICTIONS = ("Unable to scan for accuracy issues on this snapshot as it has no model and "
                  "the dataset does not provide predictions.")
METRICS = {f.__name__: f for f in ACCURACY_METRICS_REGISTRY}
accuracy = METRICS["accuracy"]


@pytest.fixture
def registry():
    yield ACCURACY_METRICS_REGISTRY
    reset_accuracy_metric_registry()


def run_test(values, lookup=None, ignore=(False, False), functions=(accuracy,)):
    return AccuracyMetricScan.test_metrics(metrics_list=list(functions), calulated_metrics=values,
                                           threshold_lookup=lookup, ignore_thresholds=ignore)


def counts(result):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues]


@pytest.mark.parametrize("value, lookup, ignore, issues, aggregates", [
    (0.5, None, (False, False), [], [("accuracy_below_threshold", 1, 0),
                                     ("accuracy_above_threshold", 1, 0)]),
    (1.0, None, (False, False), [], [("accuracy_below_threshold", 1, 0),
                                     ("accuracy_above_threshold", 1, 0)]),
    (math.nan, None, (False, False), [], [("accuracy_below_threshold", 1, 0),
                                          ("accuracy_above_threshold", 1, 0)]),
    (0.2, None, (True, False), [], [("accuracy_above_threshold", 1, 0)]),
    (0.2, None, (False, False), ["accuracy_below_threshold"],
     [("accuracy_below_threshold", 1, 1), ("accuracy_above_threshold", 1, 0)]),
    (1.5, None, (False, True), [], [("accuracy_below_threshold", 1, 0)]),
    (1.5, None, (False, False), ["accuracy_above_threshold"],
     [("accuracy_below_threshold", 1, 0), ("accuracy_above_threshold", 1, 1)]),
    (5.0, None, (True, True), [], []),
    (0.85, {"accuracy": (0.9, 1.0)}, (False, True), ["accuracy_below_threshold"],
     [("accuracy_below_threshold", 1, 1)]),
    (0.85, {"other": (0.9, 1.0)}, (False, True), [], [("accuracy_below_threshold", 1, 0)]),
    (0.85, {}, (False, True), [], [("accuracy_below_threshold", 1, 0)]),
], ids=["lower-bound", "upper-bound", "nan", "ignored-lower", "below", "ignored-upper", "above",
        "both-ignored", "lookup", "lookup-without-metric", "empty-lookup"])
def test_threshold_test(value, lookup, ignore, issues, aggregates):
    result = run_test({"accuracy": value}, lookup, ignore)
    assert [i.name for i in result.issues] == issues
    assert counts(result) == aggregates
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags) == ("all", "all", {"accuracy"})


def test_issue_of_a_low_value_with_upper_threshold_ignored():
    metrics = {"accuracy": 0.3}
    result = run_test(metrics, ignore=(False, True))
    assert result.metrics is metrics
    (issue,) = result.issues
    assert (issue.name, issue.metric, issue.metric_value, issue.threshold, issue.segment,
            issue.feature) == ("accuracy_below_threshold", accuracy, 0.3, (0.5, 1.0), "all", None)
    (aggregate,) = result.aggregate_issues
    assert (aggregate.metric, aggregate.threshold, aggregate.segments, aggregate.features) == (
        accuracy, (0.5, 1.0), {"all"}, set())


def test_threshold_test_edges():
    empty = run_test({}, functions=())
    assert (empty.issues, empty.aggregate_issues, empty.segments[0].tags) == ([], [], set())
    with pytest.raises(KeyError, match="unknown"):
        run_test({"unknown": 0.1})
    with pytest.raises(KeyError, match="unknown"):
        run_test({"unknown": 0.1}, ignore=(True, True))
    with pytest.raises(TypeError):
        run_test({"accuracy": "high"})


class Dataset:
    """The dataset members the scan reads: validation data, predictions, target."""

    def __init__(self, pred=None, label=(1, 0, 1, 1), claims_predictions=None):
        self.label = pd.Series(label, name="y")
        self.data = pd.DataFrame({"x": range(len(self.label))})
        self.pred = None if pred is None else pd.Series(pred)
        self.has_predictions = (pred is not None) if claims_predictions is None \
            else claims_predictions
        self.features_training = self.data
        self.target_training = self.label

    def get_metric_calculation_params(self, mask=""):
        return self.data, self.pred, self.label, None


class Model:
    def __init__(self, predictions, fitted=True, none_until_fitted=False):
        self.predictions = predictions
        self.isfitted = fitted
        self.none_until_fitted = none_until_fitted
        self.fits = []

    def fit(self, X, y):
        self.fits.append((X, y))
        self.isfitted = True
        return self

    def predict(self, X):
        if self.none_until_fitted and not self.fits:
            return None
        return self.predictions


def snapshot(dataset, model=None, bias_params=None):
    return SimpleNamespace(dataset=dataset, model=model, bias_params=bias_params, name="snap")


def test_no_model_and_no_predictions(caplog):
    with caplog.at_level(logging.INFO, logger="scan_accuracy_metrics"):
        with pytest.raises(ValueError, match=f"^{NO_PREDICTIONS}$"):
            AccuracyMetricScan.execute(snapshot=snapshot(Dataset()))
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]
    # A dataset that claims predictions but yields none, and no model to make them.
    with pytest.raises(ValueError, match=f"^{NO_PREDICTIONS}$"):
        AccuracyMetricScan.execute(snapshot=snapshot(Dataset(claims_predictions=True)))


def test_dataset_predictions_and_the_calls_the_metrics_get(registry, caplog):
    calls = []

    @accuracy_metric
    def spy(**kwargs):
        calls.append(kwargs)
        return 0.75

    dataset = Dataset(pred=[1, 0, 0, 1])
    with caplog.at_level(logging.INFO, logger="scan_accuracy_metrics"):
        result = AccuracyMetricScan.execute(snapshot=snapshot(dataset), positive_outcome_label=0,
                                            negative_outcome_label=1)
    assert result.metrics == {"accuracy": 0.75, "true_pos_rate": 1.0, "true_neg_rate": 2 / 3,
                              "spy": 0.75}
    assert result.issues == []
    (kwargs,) = calls
    assert kwargs["data"] is dataset.data and kwargs["label"] is dataset.label
    assert (kwargs["positive_outcome_label"], kwargs["negative_outcome_label"]) == (0, 1)
    assert kwargs["protected"] is kwargs["privileged"] is kwargs["unprivileged"] is None
    assert [r.getMessage() for r in caplog.records] == [
        "Starting scan execution.", "Calculating accuracy metrics for dataset.",
        "Computed accuracy metrics for the dataset " + str(result.metrics),
        "Completed scan execution."]

    # Bias parameters of the snapshot win over the label arguments.
    params = BiasParams(protected=None, privileged=None, unprivileged=None,
                        positive_outcome_label=1, negative_outcome_label=0)
    result = AccuracyMetricScan.execute(snapshot=snapshot(dataset, bias_params=params),
                                        positive_outcome_label=0, negative_outcome_label=1)
    assert calls[-1]["positive_outcome_label"] == 1
    assert result.metrics["true_pos_rate"] == 2 / 3


def test_model_predictions_are_flattened_and_fitted_when_needed():
    dataset = Dataset()
    model = Model(np.array([[1], [0], [1], [1]]))
    result = AccuracyMetricScan.execute(snapshot=snapshot(dataset, model))
    assert result.metrics["accuracy"] == 1.0

    lazy = Model(np.array([1, 1, 1, 1]), fitted=False, none_until_fitted=True)
    result = AccuracyMetricScan.execute(snapshot=snapshot(dataset, lazy), metric_filter=["accuracy"])
    assert len(lazy.fits) == 1 and lazy.fits[0][0] is dataset.features_training
    assert result.metrics == {"accuracy": 0.75}


def test_unfitted_default_model_reports_it():
    from tamrix_helmsy.core.models import DefaultLogisticRegression

    with pytest.raises(ValueError, match="^Model not fitted$"):
        AccuracyMetricScan.execute(snapshot=snapshot(Dataset(), DefaultLogisticRegression()))


class OtherFrame(pd.DataFrame):
    pass


def test_predictions_handler_for_the_data_type(monkeypatch):
    dataset = Dataset()
    dataset.data = OtherFrame({"x": [1, 2, 3, 4]})
    seen = {}

    def handler(model, df, prediction_label=None, target_label=None, exclude_labels=None):
        seen.update(label=prediction_label, target=target_label, model=model)
        return df.assign(p=[1, 0, 1, 0]), np.array([1, 0, 1, 0])

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "predictions", {OtherFrame: handler})
    model = object()
    result = AccuracyMetricScan.execute(snapshot=snapshot(dataset, model))
    assert result.metrics["accuracy"] == 0.75 and seen["model"] is model
    assert seen["label"].startswith("predictions_") and len(seen["label"]) == 12 + 36


@pytest.mark.parametrize("metric_filter, computed", [
    (["true_neg_rate", "accuracy"], ["accuracy", "true_neg_rate"]),
    ([], []),
    (None, ["accuracy", "true_pos_rate", "true_neg_rate"]),
], ids=["registry-order", "empty", "all"])
def test_metric_filter(metric_filter, computed):
    result = AccuracyMetricScan.execute(snapshot=snapshot(Dataset(pred=[1, 0, 1, 1])),
                                        metric_filter=metric_filter)
    assert list(result.metrics) == computed


@pytest.mark.parametrize("kwargs, error, message", [
    ({"metric_filter": ["acuracy"]}, ValueError, r"Unknown metric name\(s\) in metric_filter: "
                                                 r"'acuracy'\. Known metrics: accuracy, "),
    ({"metric_filter": "accuracy"}, TypeError, "metric_filter must be a list of metric names"),
    ({"thresholds": {"acc": (0.1, 0.9)}}, ValueError, r"in thresholds: 'acc'"),
    ({"thresholds": {"accuracy": 0.9}}, TypeError,
     r"threshold of metric 'accuracy' must be a \(lower, upper\) pair of numbers, got 0\.9"),
    ({"thresholds": {"accuracy": ("0.1", 1)}}, TypeError, "pair of numbers"),
    ({"thresholds": {"accuracy": (0.1, 0.5, 1)}}, TypeError, "pair of numbers"),
    ({"thresholds": [("accuracy", (0.1, 1))]}, TypeError, "thresholds must be a mapping"),
], ids=["misspelt-filter", "filter-text", "misspelt-threshold", "bare-number", "text-bound",
        "triple", "list"])
def test_wrong_names_and_threshold_types_are_clear_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        AccuracyMetricScan.execute(snapshot=snapshot(Dataset(pred=[1, 0, 1, 1])), **kwargs)


@pytest.mark.parametrize("limit, kept", [(0, 0), (1, 1), (10, 2), (-1, 1)])
def test_issue_storage_limit(limit, kept):
    result = AccuracyMetricScan.execute(snapshot=snapshot(Dataset(pred=[0, 1, 0, 0])),
                                        metric_filter=["accuracy", "true_pos_rate"],
                                        issue_storage_limit=limit)
    assert len(result.issues) == kept
    assert [a.issues_found for a in result.aggregate_issues] == [1, 1]


def test_class_surface(registry):
    assert AccuracyMetricScan.get_scan_type() is SnapshotScanType.ACCURACY_METRICS
    assert AccuracyMetricScan.get_scan_name() == "scan_accuracy_metrics"
    assert AccuracyMetricScan.get_description().startswith("Scan for accuracy issues.")

    @accuracy_metric
    def late_metric(**kwargs):
        return 1.0

    parameters = AccuracyMetricScan.get_scan_parameters()
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold",
                                "metric_filter", "positive_outcome_label",
                                "negative_outcome_label"]
    assert parameters["metric_filter"] == ["accuracy", "true_pos_rate", "true_neg_rate",
                                           "late_metric"]
    assert set(parameters["thresholds"].values()) == {(0.5, 1.0)}
