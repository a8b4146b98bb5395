"""The accuracy and bias metric-scan pipelines on the packaged credit sample, their calculation
steps and their threshold test step."""
import logging
import math
from types import SimpleNamespace

import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines as pipelines_package
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
from tamrix_helmsy.core.metrics.accuracy import accuracy
from sklearn.tree import DecisionTreeClassifier

from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.pipelines import identify_metric_issues_pipeline as module
from tamrix_helmsy.core.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline, BiasMetricsScanPipeline, CalculateAccuracyMetrics,
    CalculateBiasMetrics)
from tamrix_helmsy.core.store import Store
from tamrix_helmsy.core.utils import load_sample

PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female",
                    positive_outcome_label=1, negative_outcome_label=0)
BOTH = "^Both the upper and lower threshold cannot be ignored.$"
PIPELINES = [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline]


def credit(with_predictions):
    # The models here take numbers: the text features stay out.
    frame = load_sample("credit_sample").drop(columns=["score", "education", "region", "purpose"])
    if not with_predictions:
        frame = frame.drop(columns=["prediction"])
    return BiasDatasetBuilder.dataset(frame, label="approved",
                                      prediction="prediction" if with_predictions else None,
                                      cat_col=["gender"], bias_params=PARAMS,
                                      register_creation=False)


def tree():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0))


@pytest.fixture(scope="module")
def with_predictions():
    return credit(True)


@pytest.fixture(scope="module")
def without_predictions():
    return credit(False)


def test_package_exports_the_modules_classes():
    assert pipelines_package.AccuracyMetricsScanPipeline is AccuracyMetricsScanPipeline
    assert pipelines_package.BiasMetricsScanPipeline is BiasMetricsScanPipeline


@pytest.mark.parametrize("cls, kwargs, error, message", [
    (AccuracyMetricsScanPipeline, dict(ignore_lower_threshold=True), ValueError, BOTH),
    (BiasMetricsScanPipeline, dict(ignore_lower_threshold=True), ValueError,
     "^A BiasMetricsScanPipeline object needs a Dataset object to read data from.$"),
    (AccuracyMetricsScanPipeline, dict(ignore_lower_threshold=False), ValueError,
     "^A AccuracyMetricsScanPipeline object needs a Dataset"),
], ids=["accuracy-checks-thresholds-first", "bias-checks-dataset-first", "no-dataset"])
def test_constructor_check_order(cls, kwargs, error, message):
    with pytest.raises(error, match=message):
        cls(None, bias_params=PARAMS, ignore_upper_threshold=True, **kwargs)


@pytest.mark.parametrize("cls", PIPELINES)
def test_refused_without_bias_params_or_with_a_store(cls, with_predictions):
    with pytest.raises(ValueError, match=f"^A {cls.__name__} object needs bias parameters"):
        cls(with_predictions)
    with pytest.raises(TypeError, match="store"):
        cls(with_predictions, bias_params=PARAMS, store=Store())


@pytest.mark.parametrize("cls", PIPELINES)
def test_defaults_and_warnings(cls, with_predictions, without_predictions, caplog):
    pipeline = cls(with_predictions, bias_params=PARAMS, record_to_db=False)
    assert pipeline.threshold_interval == (0.5, 1.0)
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (True, False)
    assert pipeline.get_model() is None and pipeline.get_model_fit() is None
    assert "protected attribute" in caplog.text and "data leak" not in caplog.text
    model = Model(model_architecture=DecisionTreeClassifier(max_depth=3),
                  model_fitted=DecisionTreeClassifier(max_depth=3))
    caplog.clear()
    cls(with_predictions, model=model, bias_params=PARAMS, record_to_db=False)
    assert "potential data leak" in caplog.records[0].getMessage()
    fitted = "fitted  and" if cls is BiasMetricsScanPipeline else "fitted and"
    assert fitted in caplog.records[1].getMessage()


@pytest.mark.parametrize("cls, names", [
    (AccuracyMetricsScanPipeline, ["accuracy", "true_pos_rate", "true_neg_rate"]),
    (BiasMetricsScanPipeline, ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                               "equal_opportunity", "individual_fairness",
                               "individual_fairness_cf"]),
])
@pytest.mark.parametrize("predictions", [True, False], ids=["dataset-predictions", "fitted-model"])
def test_scans_of_the_credit_sample(cls, names, predictions, with_predictions,
                                    without_predictions, caplog):
    data = with_predictions if predictions else without_predictions
    model = tree()
    pipeline = cls(data, model=model, bias_params=PARAMS, ignore_lower_threshold=False,
                   threshold_lookup={names[0]: (0.0, 0.05)}, record_to_db=False)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    steps = [type(step).__name__ for step in pipeline.steps]
    assert steps[0] == ("FitModelStep" if not predictions else steps[0])
    assert len(steps) == (2 if predictions else 3)
    assert (pipeline.get_model_fit() is None) is predictions
    values = pipeline.store.metrics
    assert list(values) == names
    assert all(math.isnan(v) or v >= 0 for v in values.values())
    summary = pipeline.get_issues_summary()
    assert summary.columns.tolist() == ["issue", "feature", "metric", "segment"]
    expected = [f"{n}_{'above' if v > (0.05 if n == names[0] else 1.0) else 'below'}_threshold"
                for n, v in values.items()
                if not math.isnan(v) and not (0.0 if n == names[0] else 0.5) <= v <=
                (0.05 if n == names[0] else 1.0)]
    assert summary["issue"].tolist() == expected
    line = next(m for m in caplog.messages if m.startswith("Computed "))
    assert line.endswith(str(values)) and ("nan" in line) == (cls is BiasMetricsScanPipeline)


def test_a_step_without_predictions_or_model_says_so(without_predictions):
    pipeline = AccuracyMetricsScanPipeline(without_predictions, bias_params=PARAMS,
                                           record_to_db=False)
    with pytest.raises(ValueError, match="the pipeline has no model and the dataset has no "
                                         "predictions"):
        pipeline.run()


@pytest.mark.parametrize("cls, kwargs, message", [
    (CalculateAccuracyMetrics, dict(), "^Input feature\\(s\\) need to be specified in order to "
                                       "calculate accuracy metrics.$"),
    (CalculateAccuracyMetrics, dict(x=1), "^Output labels/values need to be specified in order "
                                          "to  calculate accuracy metrics.$"),
    (CalculateBiasMetrics, dict(x=1), "^Output labels/values need to be specified in order to "
                                      "calculate bias metrics.$"),
])
def test_step_constructor_checks(cls, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cls(**kwargs)


def test_step_keeps_the_predictions_it_made():
    x = pd.DataFrame({"a": [0, 1, 2, 3]})
    model = SimpleNamespace(predict=lambda data: [0, 1, 1, 1], calls=0)
    step = CalculateAccuracyMetrics(["accuracy", "nothing"], x, None, [0, 1, 0, 1], None, PARAMS)
    pipeline = SimpleNamespace(model=model, store=Store())
    step.execute(logging.getLogger("t"), pipeline)
    assert step.pred == [0, 1, 1, 1] and pipeline.store.metrics == {"accuracy": 0.75}
    assert step.exclude_features == [] and [m.__name__ for m in step.metrics] == ["accuracy"]


def threshold_run(value, interval=(0.5, 1.0), **flags):
    step = module.TestMetricIssue(interval, None, [accuracy], **flags)
    pipeline = SimpleNamespace(store=Store(), segments=[], issues=[], aggregates=[])
    pipeline.store.metrics = {"accuracy": value}
    pipeline.add_segment = pipeline.segments.append
    pipeline.add_issue = pipeline.issues.append
    pipeline.add_aggregate_issue = pipeline.aggregates.append
    step.execute(logging.getLogger("threshold"), pipeline)
    return pipeline


@pytest.mark.parametrize("value, flags, issue, aggregates", [
    (0.82, dict(ignore_lower_threshold=True), None, {"accuracy_above_threshold": (1, 0)}),
    (0.3, dict(ignore_lower_threshold=True), None, {"accuracy_above_threshold": (1, 0)}),
    (0.4, dict(), "accuracy_below_threshold",
     {"accuracy_below_threshold": (1, 1), "accuracy_above_threshold": (1, 0)}),
    (1.0, dict(), None, {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
    (1.2, dict(ignore_upper_threshold=True), None, {"accuracy_below_threshold": (1, 0)}),
    (float("nan"), dict(), None,
     {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
], ids=["inside", "under-a-switched-off-bound", "below", "on-the-bound", "over-switched-off",
        "nan"])
def test_threshold_step(value, flags, issue, aggregates, caplog):
    with caplog.at_level(logging.INFO):
        pipeline = threshold_run(value, **flags)
    found = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.aggregates}
    assert found == aggregates
    summary = pipeline.store.issues_summary
    assert summary["issue"].tolist() == ([issue] if issue else [])
    assert [s.name for s in pipeline.segments] == ["all"]
    nan_warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(nan_warnings) == (1 if math.isnan(value) else 0)
    if nan_warnings:
        assert "accuracy" in nan_warnings[0].getMessage()


def test_threshold_step_refuses_both_sides_off():
    with pytest.raises(ValueError, match=BOTH):
        module.TestMetricIssue((0.5, 1.0), None, [accuracy], True, True)
