"""The bias metric scan: gaps of the group fairness metrics tested against thresholds."""
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset
from tamrix_helmsy.core.metrics.bias import (BIAS_METRICS_REGISTRY, bias_metric,
                                             reset_bias_metric_registry)
from tamrix_helmsy.core.snapshots.snapshot_scans import BiasMetricScan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType
from tamrix_helmsy.core.utils import load_sample

NO_PREDICTIONS = ("Unable to scan for bias issues on this snapshot as it has no model and the "
                  "dataset does not provide predictions.")
NO_PARAMS = "Unable to scan for bias issues on this snapshot as it has no bias paramaters."
NO_BIAS_DATASET = ("Unable to scan for bias issues on this snapshot as it does not contain a "
                   "bias dataset.")
PARAMS = BiasParams(protected="sex", privileged="m", unprivileged="f",
                    positive_outcome_label=1, negative_outcome_label=0)
GROUP = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
NAMES = GROUP + ["individual_fairness", "individual_fairness_cf"]


@pytest.fixture(autouse=True)
def registry():
    yield BIAS_METRICS_REGISTRY
    reset_bias_metric_registry()


def dataset(pred=(1, 1, 0, 1, 1, 0, 0, 0), with_predictions=True):
    """Privileged "m": rows 0-3, unprivileged "f": rows 4-7."""
    x = pd.DataFrame({"a": range(8)})
    label = pd.Series([1, 0, 0, 1, 1, 1, 0, 0], name="y")
    kwargs = dict(prediction_valid=pd.Series(pred, name="p"), prediction_name="p") \
        if with_predictions else {}
    return BiasPandasDataset(x_valid=x, y_valid=label, protected_valid=pd.Series(list("mmmmffff")),
                             col={"features_col": ["a"], "cat_col": [], "cont_col": ["a"]},
                             target_name="y", protected_name="sex", **kwargs)


def snapshot(data, model=None, bias_params=PARAMS):
    return SimpleNamespace(dataset=data, model=model, bias_params=bias_params, name="snap")


class Model:
    def __init__(self, predictions, none_until_fitted=False):
        self.predictions, self.none_until_fitted, self.fits = predictions, none_until_fitted, []

    def fit(self, X, y):
        self.fits.append((X, y))
        return self

    def predict(self, X):
        return None if self.none_until_fitted and not self.fits else self.predictions


def test_gaps_with_the_default_thresholds(caplog):
    # m: parity 0.75, tpr 1.0, tnr 0.5; f: parity 0.25, tpr 0.5, tnr 1.0.
    with caplog.at_level(logging.INFO, logger="scan_bias_metrics"):
        result = BiasMetricScan.execute(snapshot=snapshot(dataset()))
    assert {n: result.metrics[n] for n in GROUP} == {
        "demographic_parity": 0.5, "equal_odds_tpr": 0.5, "equal_odds_tnr": 0.5,
        "equal_opportunity": 0.5}
    # Four rows per group are too few for a neighbour search; the counterfactual metric is
    # never compared.
    assert list(result.metrics) == NAMES
    assert all(math.isnan(result.metrics[n]) for n in NAMES[4:])
    # Large gaps are the problem: only the upper side of (0.0, 0.2) is tested.
    assert [i.name for i in result.issues] == [f"{n}_above_threshold" for n in GROUP]
    assert {i.threshold for i in result.issues} == {(0.0, 0.2)}
    assert [a.name for a in result.aggregate_issues] == [f"{n}_above_threshold" for n in NAMES]
    assert [r.getMessage() for r in caplog.records] == [
        "Starting scan execution.", "Calculating bias metrics for dataset.",
        "Computed bias metrics for the dataset " + str(result.metrics), "Completed scan execution."]
    fair = BiasMetricScan.execute(snapshot=snapshot(dataset(pred=(1, 0, 0, 1, 1, 1, 0, 0))))
    assert fair.issues == [] and fair.metrics["equal_odds_tpr"] == 0.0
    both = BiasMetricScan.execute(snapshot=snapshot(dataset()), ignore_lower_threshold=False,
                                  thresholds={"equal_odds_tnr": (0.6, 1.0)})
    assert [i.name for i in both.issues] == ["demographic_parity_above_threshold",
                                             "equal_odds_tpr_above_threshold",
                                             "equal_odds_tnr_below_threshold",
                                             "equal_opportunity_above_threshold"]


def test_a_group_value_of_zero_is_a_gap_like_any_other():
    # The unprivileged rows have no correct negative: 0.0 against 0.5 is a gap of 0.5.
    result = BiasMetricScan.execute(snapshot=snapshot(dataset(pred=(1, 1, 0, 1, 1, 1, 1, 1))),
                                    metric_filter=["equal_odds_tnr"])
    assert result.metrics == {"equal_odds_tnr": 0.5}
    assert [i.name for i in result.issues] == ["equal_odds_tnr_above_threshold"]
    # An undefined group rate is an undefined gap: tested, never an issue.
    nobody = BiasParams("sex", "m", "nobody", 1, 0)
    result = BiasMetricScan.execute(snapshot=snapshot(dataset(), bias_params=nobody))
    assert all(math.isnan(v) for v in result.metrics.values()) and result.issues == []
    assert [a.total_issues_tested for a in result.aggregate_issues] == [1] * 6


@pytest.mark.parametrize("data, model, params, message", [
    ("plain", None, PARAMS, NO_PREDICTIONS),
    ("plain", None, None, NO_PREDICTIONS),
    ("predicted", None, None, NO_PARAMS),
    ("simple", None, PARAMS, NO_BIAS_DATASET),
], ids=["no-model", "nothing-at-all", "no-params", "no-bias-dataset"])
def test_refusals(data, model, params, message, caplog):
    datasets = {"plain": dataset(with_predictions=False), "predicted": dataset(),
                "simple": SimpleNamespace(has_predictions=True)}
    with caplog.at_level(logging.INFO, logger="scan_bias_metrics"):
        with pytest.raises(ValueError, match=f"^{message}$"):
            BiasMetricScan.execute(snapshot=snapshot(datasets[data], model, params))
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]


def test_predictions_claimed_but_not_given_and_no_model():
    claiming = dataset(with_predictions=False)
    wrapper = SimpleNamespace(
        has_predictions=True, get_metric_calculation_params=claiming.get_metric_calculation_params,
        get_protected_metric_calculation_params=claiming.get_protected_metric_calculation_params)
    with pytest.raises(ValueError, match=f"^{NO_PREDICTIONS}$"):
        BiasMetricScan.calculate_metrics(snapshot(wrapper), PARAMS, list(BIAS_METRICS_REGISTRY))


def test_predictions_from_the_model_and_a_handler(monkeypatch):
    plain = dataset(with_predictions=False)
    model = Model(np.array([1, 1, 0, 1, 1, 0, 0, 0]))
    result = BiasMetricScan.execute(snapshot=snapshot(plain, model))
    assert result.metrics["demographic_parity"] == 0.5 and model.fits == []
    lazy = Model(np.array([1, 1, 0, 1, 1, 0, 0, 0]), none_until_fitted=True)
    BiasMetricScan.execute(snapshot=snapshot(plain, lazy))
    assert len(lazy.fits) == 1
    seen = {}

    def handler(model, df, prediction_label=None, target_label=None, exclude_labels=None):
        seen.update(label=prediction_label, target=target_label)
        return df, np.array([1, 1, 1, 1, 0, 0, 0, 0])

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "predictions", {pd.DataFrame: handler})
    result = BiasMetricScan.execute(snapshot=snapshot(plain, model),
                                    metric_filter=["demographic_parity"])
    assert result.metrics == {"demographic_parity": 1.0}
    assert seen["label"].startswith("predictions_") and seen["target"].name == "y"


def test_own_metrics_run_on_each_groups_rows(registry):
    seen = []

    @bias_metric
    def positives(pred, data=None, **kwargs):
        seen.append(data["a"].tolist())
        return float(np.sum(pred))

    result = BiasMetricScan.execute(snapshot=snapshot(dataset()),
                                    metric_filter=["positives", "demographic_parity"])
    assert result.metrics == {"demographic_parity": 0.5, "positives": 2.0}
    assert seen == [[0, 1, 2, 3], [4, 5, 6, 7]]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"metric_filter": ["parity"]}, ValueError, r"Unknown metric name\(s\) in metric_filter"),
    ({"metric_filter": "demographic_parity"}, TypeError, "must be a list of metric names"),
    ({"thresholds": {"demographic_parity": 0.2}}, TypeError, r"\(lower, upper\) pair"),
], ids=["misspelt-filter", "filter-text", "bare-number"])
def test_wrong_metric_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        BiasMetricScan.execute(snapshot=snapshot(dataset()), **kwargs)


@pytest.mark.parametrize("limit, kept", [(0, 0), (2, 2), (None, 4), (-1, 3)])
def test_issue_storage_limit(limit, kept):
    result = BiasMetricScan.execute(snapshot=snapshot(dataset()), issue_storage_limit=limit)
    assert len(result.issues) == kept and len(result.aggregate_issues) == 6
    assert BiasMetricScan.execute(snapshot=snapshot(dataset()), metric_filter=[]).metrics == {}


def test_class_surface(registry):
    assert BiasMetricScan.get_scan_type() is SnapshotScanType.ACCURACY_METRICS
    assert BiasMetricScan.get_scan_name() == "scan_bias_metrics"
    assert BiasMetricScan.get_description().startswith("Scan for bias issues.")

    @bias_metric
    def late_metric(**kwargs):
        return 0.0

    parameters = BiasMetricScan.get_scan_parameters()
    assert parameters == {
        "thresholds": {name: (0.0, 0.2) for name in NAMES + ["late_metric"]},
        "ignore_lower_threshold": True, "ignore_upper_threshold": False,
        "metric_filter": NAMES + ["late_metric"], "positive_outcome_label": 1,
        "negative_outcome_label": 0}
    assert list(parameters)[-1] == "negative_outcome_label"
    default = BiasMetricScan.test_metrics(metrics_list=list(BIAS_METRICS_REGISTRY[:1]),
                                          calulated_metrics={"demographic_parity": 0.3})
    assert [(i.name, i.threshold) for i in default.issues] == [
        ("demographic_parity_above_threshold", (0.0, 0.2))]


def test_snapshot_scan_of_the_credit_sample_is_stored():
    frame = load_sample("credit_sample").drop(columns=["score"])
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    data = BiasDatasetBuilder.dataset(frame, label="approved", prediction="prediction",
                                      bias_params=params, name="credit")
    snap = projects.open("bias").snapshots.create(name="credit", dataset=data, model=None,
                                                  bias_params=params)
    segments, issues, aggregates = snap.scan_bias_metrics(
        thresholds={"demographic_parity": (0.0, 0.05)})
    assert segments["name"].tolist() == ["all"]
    assert issues["name"].tolist() == ["demographic_parity_above_threshold"]
    assert aggregates["name"].tolist() == [f"{n}_above_threshold" for n in NAMES]
    (stored,) = snap.get_all_scans()
    assert stored.type == "ACCURACY METRICS" and stored.name
    assert [i.metric for i in stored.issues] == ["demographic_parity"]
    with pytest.raises(TypeError, match="thresholds"):
        snap.scan_bias_metrics()
