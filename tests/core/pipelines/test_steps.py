"""The step library: roster and constructors, model fitting, metrics, change statistics, KPIs."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.steps as steps
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate
from tamrix_helmsy.core.metrics.bias import (bias_metric, demographic_parity, equal_odds_tnr,
                                             equal_odds_tpr, equal_opportunity,
                                             reset_bias_metric_registry)
from tamrix_helmsy.core.metrics.metrics import metric_diff, metric_protected, predictions_changed
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.pipelines.step import Step

from _step_kit import Fixed, Recording, make_dataset, make_pipeline, run_steps

ROSTER = ["FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep",
          "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
          "CalculatePipelineChangeStatsStep", "BinningStep", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep",
          "TargetLeakageStep", "DemographicLeakageStep", "GetTreeSegmentLabelStep"]
BIAS = BiasParams("gender", "m", "f", 1, 0)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    return a == b


# Roster and constructors ------------------------------------------------------------------


def test_the_twenty_steps_in_source_order():
    classes = [v for v in vars(steps).values() if isinstance(v, type) and issubclass(v, Step)
               and v is not Step]
    assert [c.__name__ for c in classes] == ROSTER
    for cls in classes:
        assert cls.__bases__ == (Step,) and cls.__module__ == steps.__name__ and cls.__doc__
    assert repr(steps.BinningStep()) == "<Step: BinningStep>"


@pytest.mark.parametrize(
    "cls, args, attributes",
    [
        ("FitModelStep", ("x", "y"), {"x": "x", "y": "y", "refit": True}),
        ("GetGroupLabelStep", (), {"nr_groups": None, "cluster_labels": None, "group_def": None}),
        ("RankBiasedSegmentsStep", (-1,), {"cutoff": -1}),
        ("ResampleCustomSegmentsStep", ("text",), {"ratio_resample": "text",
                                                   "segment_masks": None}),
        ("FitRepairedModelStep", (), {"refit": True, "repaired_dataset_index": None,
                                      "repaired_dataset_id": None}),
        ("CalculateRepairedMetricsStep", (), {"repaired_dataset_index": None,
                                              "repaired_dataset_id": None, "pred": None,
                                              "step_metrics": None}),
        ("NearestNeighborsStep", (5,), {"nr_neighbors": 5, "scale_data": True}),
        ("ProfilerStep", (), {"descriptive_metric": np.mean, "index_threshold": 20,
                              "limited_features_threshold": 0.2, "group_threshold": 1000}),
        ("TargetLeakageStep", (), {"group_threshold": 1000, "issue_threshold": 0.9,
                                   "issue_metric": np.corrcoef}),
        ("DemographicLeakageStep", (), {"group_threshold": 1000, "issue_threshold": 0.9,
                                        "issue_metric": np.corrcoef}),
        ("DataPipelineKPIsStep", (), {"type": "data pipeline"}),
        ("DebiasPipelineKPIsStep", (), {"type": "debias pipeline"}),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_constructors_store_their_settings_in_order(cls, args, attributes):
    step = getattr(steps, cls)(*args)
    assert vars(step) == attributes and list(vars(step)) == list(attributes)


def test_object_defaults_are_bound_once():
    from tamrix_helmsy.core.measures import cramersv, pearsons, pointbiserial, rankbiserial

    first, second = steps.CalculateMetricsStep(), steps.CalculateMetricsStep()
    assert first.metrics is second.metrics and first.metrics == [true_pos_rate]
    for fit_metrics in (None, []):
        segment = steps.FitSegmentStep(Model(model_fitted=Fixed([])), fit_metrics)
        assert segment.fit_metrics == [accuracy] and segment.bias_metric is true_pos_rate
        assert segment.train_model_segment is False
    assert steps.FitSegmentStep("m").fit_metrics is not steps.FitSegmentStep("m").fit_metrics
    assert steps.CalculatePipelineChangeStatsStep(metrics=[]).metrics == [predictions_changed]
    assert steps.BinningStep().binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8,
                                                     0.9]
    measures = [pearsons, cramersv, pointbiserial, rankbiserial]
    stats = steps.ProtectedStatsStep()
    assert list(vars(stats).values()) == [0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.5, 1000, *measures]
    tree = steps.GetTreeSegmentLabelStep()
    assert list(vars(tree).values()) == [0.5, 0.2, 0.2, 1000, 5, *measures]


def test_signatures():
    with pytest.raises(TypeError):
        steps.FitModelStep("x")
    with pytest.raises(TypeError):
        steps.FitSegmentStep()
    with pytest.raises(TypeError):
        steps.BinningStep().execute(logging.getLogger(), None, extra=1)


# Model fitting ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fitted, refit, line",
    [(None, False, "Fitting model"), (None, True, "Fitting model"),
     ("clf", True, "Refitting model"), ("clf", False, None)],
    ids=["unfitted", "unfitted-refit", "fitted-refit", "fitted-kept"],
)
def test_fitting_rule(fitted, refit, line, records):
    model = Recording(fitted=fitted)
    x, y = pd.DataFrame({"a": [1, 2]}), pd.Series([0, 1])
    run_steps(steps.FitModelStep(x, y, refit=refit), model=model)
    assert records() == ([("INFO", line)] if line else [])
    assert len(model.fits) == (1 if line else 0)
    if line:
        assert model.fits[0][0] is x and model.fits[0][1] is y


@pytest.fixture
def repaired(small_dataset):
    """Three repaired datasets with 6, 7 and 8 training rows."""
    out = []
    for rows in (6, 7, 8):
        out.append(steps.make_repaired_dataset(
            parent_dataset=small_dataset, x_train_r=small_dataset.features_training[:rows],
            y_train_r=small_dataset.target_training[:rows],
            protected_train_r=small_dataset.protected_training[:rows],
            x_valid_r=small_dataset.features_validation,
            y_valid_r=small_dataset.target_validation,
            protected_valid_r=small_dataset.protected_validation,
            x_test_r=small_dataset.features_testing,
            protected_test_r=small_dataset.protected_testing,
            y_test_r=small_dataset.target_testing, col=small_dataset.col, name=f"r{rows}"))
    return out


@pytest.mark.parametrize(
    "index, ident, rows",
    [(None, None, 8), (0, None, 8), (1, None, 7), (-3, None, 6), (None, 0, 6), (2, 0, 8)],
    ids=["newest", "index-zero-unset", "index", "negative-index", "id", "index-before-id"],
)
def test_repaired_model_step_chooses_its_dataset(repaired, index, ident, rows):
    model = Recording()
    ident = None if ident is None else repaired[ident].id
    step = steps.FitRepairedModelStep(repaired_dataset_index=index, repaired_dataset_id=ident)
    run_steps(step, model=model, repaired_datasets=repaired)
    (x, y), = model.fits
    assert isinstance(x, np.ndarray) and len(x) == len(y) == rows


@pytest.mark.parametrize(
    "store, settings, message",
    [({}, {}, "No repaired datasets are available in the" + " " * 16 +
      "pipeline store for the FitRepairedModelStep"),
     ({"repaired_datasets": []}, {}, "There were no repaired datasets available"),
     ({"repaired_datasets": "R"}, {"repaired_dataset_index": 5},
      "There were no repaired datasets available"),
     ({"repaired_datasets": "R"}, {"repaired_dataset_id": "nope"},
      "There were no repaired datasets available")],
    ids=["no-list", "empty", "unknown-index", "unknown-id"],
)
def test_repaired_model_step_tolerates_missing_datasets(repaired, caplog, store, settings,
                                                        message):
    store = {k: (repaired if v == "R" else v) for k, v in store.items()}
    model = Recording()
    run_steps(steps.FitRepairedModelStep(**settings), model=model, **store)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [message] and model.fits == []
    # The record carries the error that revealed the missing dataset.
    kind = AttributeError if not store else IndexError
    assert errors[0].exc_info[0] is kind and isinstance(errors[0].exc_info[1], kind)


# Metrics ---------------------------------------------------------------------------------


def metric_inputs(kind):
    """Predictions, labels and protected values of ten rows, as numbers or as texts."""
    pred = np.array([1, 1, 0, 1, 0, 0, 1, 1, 0, 1])
    label = pd.Series([1, 0, 0, 1, 1, 0, 1, 1, 1, 0])
    protected = pd.Series(["m", "m", "m", "f", "f", "f", "x", "m", "f", "f"])
    if kind == "texts":
        pred = np.where(pred == 1, "yes", "no").astype(object)
        label = label.map({1: "yes", 0: "no"})
    return pred, label, protected


def params_for(kind):
    return BIAS if kind == "numbers" else BiasParams("gender", "m", "f", "yes", "no")


@pytest.fixture
def own_metric():
    @bias_metric
    def false_discovery(pred, label, positive_outcome_label=None, **kwargs):
        predicted = np.asarray(pred) == positive_outcome_label
        return float(np.sum(predicted & (np.asarray(label) != positive_outcome_label)) /
                     max(1, np.sum(predicted)))

    yield false_discovery
    reset_bias_metric_registry()


@pytest.mark.parametrize("kind", ["numbers", "texts"])
def test_metric_step_equals_the_per_call_road(kind, own_metric):
    pred, label, protected = metric_inputs(kind)
    params = params_for(kind)
    x = pd.DataFrame({"a": range(10)})
    metrics = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity,
               equal_odds_tpr, equal_odds_tnr, own_metric]
    step = steps.CalculateMetricsStep(x=x, pred=pred, label=label, protected=protected,
                                      bias_params=params, metrics=metrics)
    store = run_steps(step, computed_metrics={}, protected_metrics={}, diff_metrics={}).store
    kwargs = dict(pred=pred, label=label, protected=protected, data=x,
                  privileged=params.privileged, unprivileged=params.unprivileged,
                  positive_outcome_label=params.positive_outcome_label,
                  negative_outcome_label=params.negative_outcome_label)
    computed = [{m.__name__: m(**kwargs).value} for m in metrics
                if m.__name__ not in ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")]
    protected_res = [metric_protected(m, **kwargs) for m in metrics]
    diff = [metric_diff(metric=m, **kwargs) for m in metrics
            if m.__name__ not in ("accuracy", "true_pos_rate", "true_neg_rate")]
    for got, want in [(store.computed_metrics["run"], computed),
                      (store.protected_metrics["run"], protected_res),
                      (store.diff_metrics["run"], diff)]:
        assert [list(e) for e in got] == [list(e) for e in want]
        for g, w in zip(got, want):
            (gv,), (wv,) = g.values(), w.values()
            gv, wv = (gv, wv) if isinstance(gv, tuple) else ((gv,), (wv,))
            assert all(same(a, b) for a, b in zip(gv, wv)), (g, w)


@pytest.mark.parametrize(
    "metrics, sizes",
    [([], (0, 0, 0)), ([true_pos_rate], (1, 1, 0)), ([equal_opportunity], (0, 1, 1))],
    ids=["none", "default", "equal-opportunity"],
)
def test_metric_step_lists(metrics, sizes, records):
    pred, label, protected = metric_inputs("numbers")
    step = steps.CalculateMetricsStep(pred=pred, label=label, protected=protected,
                                      bias_params=BIAS if metrics else None, metrics=metrics)
    store = run_steps(step, computed_metrics={}, protected_metrics={}, diff_metrics={}).store
    assert tuple(len(store.__getattr__(k)["run"]) for k in
                 ("computed_metrics", "protected_metrics", "diff_metrics")) == sizes
    assert records() == [("INFO", "Computed metrics for the initial dataset")]


def test_metric_step_predicts_once_with_the_pipelines_model():
    pred, label, protected = metric_inputs("numbers")
    model = Model(model_fitted=Fixed(pred))
    step = steps.CalculateMetricsStep(x=pd.DataFrame({"a": range(10)}), label=label,
                                      protected=protected, bias_params=BIAS)
    entries = dict(computed_metrics={}, protected_metrics={}, diff_metrics={})
    pipeline = run_steps(step, model=model, **entries)
    assert step.pred is pred
    pipeline.model = None  # a second run reuses the predictions and never reads the model
    pipeline.run()
    assert pipeline.store.computed_metrics["run"] == [{"true_pos_rate": 4 / 6}]


def test_repaired_metrics_step(repaired, records):
    model = Recording(predictions=np.ones(40, dtype=np.int64))
    entries = dict(computed_metrics={}, protected_metrics={}, diff_metrics={},
                   repaired_datasets=repaired, bias_params=BIAS)
    step = steps.CalculateRepairedMetricsStep(step_metrics=[accuracy, true_pos_rate])
    store = run_steps(step, model=model, metrics=[equal_opportunity, true_pos_rate],
                      **entries).store
    computed = store.computed_metrics["run"]
    # The pipeline's metrics first, then the step's own, each once.
    assert [r.name for r in computed] == ["true_pos_rate", "accuracy"]
    assert computed[0].value == 1.0 and type(computed[0]).__name__ == "AccuracyMetric"
    assert [list(e) for e in store.diff_metrics["run"]] == [["equal_opportunity"]]
    assert [list(e) for e in store.protected_metrics["run"]] == [
        ["equal_opportunity"], ["true_pos_rate"], ["accuracy"]]
    assert records()[-1] == ("INFO", "Computed metrics for the repaired dataset")
    # Without metrics of its own the step keeps the pipeline's list as it is.
    step = steps.CalculateRepairedMetricsStep(pred=np.zeros(40, dtype=np.int64))
    store = run_steps(step, metrics=[accuracy, accuracy], **entries).store
    assert [r.name for r in store.computed_metrics["run"]] == ["accuracy", "accuracy"]


def test_repaired_metrics_step_without_datasets_logs(caplog):
    run_steps(steps.CalculateRepairedMetricsStep(), repaired_datasets=[])
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        " There is no repaired dataset available for CalculateRepairedMetricsStep"]


# Change statistics -----------------------------------------------------------------------


def change_pipelines(small_dataset, predi, predf):
    baseline = make_pipeline(model=Model(model_fitted=Fixed(predi)), dataset=small_dataset)
    repaired = steps.make_repaired_dataset(
        small_dataset, small_dataset.features_training, small_dataset.target_training,
        small_dataset.protected_training, small_dataset.features_validation,
        small_dataset.target_validation, small_dataset.protected_validation,
        small_dataset.features_testing, small_dataset.protected_testing,
        small_dataset.target_testing, small_dataset.col, "repair")
    return baseline, dict(model=Model(model_fitted=Fixed(predf)), repaired_datasets=[repaired],
                          bias_params=BIAS, compared_pred_metrics={})


def test_change_statistics(small_dataset, records):
    predi = np.tile([1, 1, 0, 0], 10)
    predf = np.tile([1, 0, 1, 0], 10)
    baseline, entries = change_pipelines(small_dataset, predi, predf)
    listed = steps.CalculatePipelineChangeStatsStep(baseline_pipeline=baseline,
                                                    metrics=[predictions_changed, len_of])
    store = run_steps(listed, **entries).store
    assert store.compared_pred_metrics == ("lengths", 40)
    plain = steps.CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)
    store = run_steps(plain, **entries).store
    assert store.compared_pred_metrics == {
        "pos_outcome_changed": 10, "neg_outcome_changed": 10, "all_outcome_changed": 20,
        "count_all_pos_changed": 0, "count_all_neg_changed": 0}
    # Every result, a tuple as well as a mapping, is logged as the fixed line.
    assert records() == [("INFO", "Compare pipeline predictions")] * 3


def len_of(predi, predf, positive_outcome_label, negative_outcome_label):
    return ("lengths", len(predi))


def test_change_statistics_tolerated_and_refused(small_dataset, caplog):
    baseline, entries = change_pipelines(small_dataset, np.zeros(40), np.zeros(40))
    store = run_steps(steps.CalculatePipelineChangeStatsStep(), **entries).store
    assert store.compared_pred_metrics == {}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "There is no dataset available for the baseline pipeline"]
    entries["repaired_datasets"] = []
    run_steps(steps.CalculatePipelineChangeStatsStep(baseline), **entries)
    assert caplog.records[-1].getMessage() == \
        "There are no repaired datasets to compare to the initial dataset"
    short = make_pipeline(model=Model(model_fitted=Fixed(np.zeros(39))), dataset=small_dataset)
    _, entries = change_pipelines(small_dataset, np.zeros(40), np.zeros(40))
    with pytest.raises(IndexError, match="^The length of the array with model predictions for "
                                         "the baseline pipeline"):
        run_steps(steps.CalculatePipelineChangeStatsStep(short), **entries)


# Data pipeline KPIs ----------------------------------------------------------------------


def kpi_rows(kind="numbers", privileged=(10, 2), unprivileged=(20, 8)):
    """Validation rows whose privileged and unprivileged actual positives and false negatives
    are as given, plus negatives and rows of neither group."""
    pred, label, protected = [], [], []
    for group, (positives, missed) in (("m", privileged), ("f", unprivileged)):
        label += [1] * positives + [0] * 5
        pred += [0] * missed + [1] * (positives - missed) + [0, 1, 0, 1, 0]
        protected += [group] * (positives + 5)
    label += [1, 1]
    pred += [0, 0]
    protected += ["x", "x"]
    if kind == "texts":
        pred = ["yes" if v else "no" for v in pred]
        label = ["yes" if v else "no" for v in label]
    return np.array(pred, dtype=object if kind == "texts" else np.int64), label, protected


def kpi_run(rows, kind="numbers", model=None, tags=("data pipeline",)):
    pred, label, protected = rows
    n = len(label)
    dataset = make_dataset(pd.DataFrame({"a": np.arange(n, dtype=float)}),
                           pd.Series(label, name="label"), pd.Series(protected),
                           pd.DataFrame({"a": np.arange(n, dtype=float)}),
                           pd.Series(label, name="label"), pd.Series(protected))
    model = model or Model(model_fitted=Fixed(pred))
    return run_steps(steps.DataPipelineKPIsStep(), model=model, dataset=dataset,
                     bias_params=params_for(kind), tags=list(tags), kpis={}).store.kpis


@pytest.mark.parametrize("kind", ["numbers", "texts"])
def test_kpis_of_the_example(kind):
    kpis = kpi_run(kpi_rows(kind), kind, tags=("data pipeline", "b", "data pipeline"))
    assert kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline", "b"],
                    "percentage_fn_privileged": 20.0, "percentage_fn_unprivileged": 40.0,
                    "diff_priv_unpriv_due_mislabel": 20.0,
                    "nr_customers_mislabeled_due_bias": 8 * 20.0 / 100,
                    "additional_good_customers_potential_gain": 100 * (8 * 20.0 / 100) / 20,
                    "decrease_in_diff_priv_unpriv_due_mislabel": 0,
                    "decrease_in_nr_customers_mislabeled_due_bias": 0,
                    "percentage_capture_additional_good_customers": 0}


def test_kpis_clamp_when_the_privileged_group_is_missed_more():
    kpis = kpi_run(kpi_rows(privileged=(10, 5), unprivileged=(20, 2)))
    assert (kpis["percentage_fn_privileged"], kpis["percentage_fn_unprivileged"]) == (50.0, 10.0)
    for key in ("diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                "additional_good_customers_potential_gain"):
        assert kpis[key] == 0 and type(kpis[key]) is int


@pytest.mark.parametrize("empty", ["privileged", "unprivileged"])
def test_kpis_of_a_group_without_actual_positives_are_nan(empty, records):
    groups = {"privileged": (10, 2), "unprivileged": (20, 8), empty: (0, 0)}
    kpis = kpi_run(kpi_rows(**groups))
    assert math.isnan(kpis[f"percentage_fn_{empty}"])
    for key in ("diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                "additional_good_customers_potential_gain"):
        assert math.isnan(kpis[key])
    warnings = [m for level, m in records() if level == "WARNING"]
    assert len(warnings) == 1 and f"{empty} group hold" in warnings[0]


def test_kpis_fit_a_model_that_is_not_fitted_and_tolerate_missing_inputs(records):
    pred, label, protected = kpi_rows()
    model = Recording(predictions=pred)
    kpi_run((pred, label, protected), model=model)
    (x, y), = model.fits
    assert isinstance(x, np.ndarray) and list(y) == label
    assert records()[0] == ("INFO", "Fitting model on the baseline pipeline dataset")
    kpis = run_steps(steps.DataPipelineKPIsStep(), tags=["t"], kpis={}).store.kpis
    assert kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["t"]}
    assert records()[-1] == ("ERROR", "There is no dataset available for the baseline pipeline")
    with pytest.raises(AttributeError):
        run_steps(steps.DataPipelineKPIsStep(), kpis={})
