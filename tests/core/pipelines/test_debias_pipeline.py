"""The debias pipeline with its phases, queries and KPI step, and the repair pipeline."""

import json
import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.pipelines import (
    DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline)
from tamrix_helmsy.core.pipelines.steps import (
    CalculateMetricsStep, DebiasPipelineKPIsStep, FitModelStep, FitRepairedModelStep,
    ResampleUnbiasedSegmentsStep)
from tamrix_helmsy.core.store import Store

from _step_kit import Recording, make_dataset, make_pipeline

PARAMS = BiasParams("gender", 1, 0, 1, 0)


def planted(n, rng):
    cluster = rng.random(n) < 0.15
    a = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    b = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    p = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    hint = y + rng.normal(0, 0.3, n)
    hint[cluster & (p == 0) & (y == 1) & (rng.random(n) < 0.7)] = -1
    x = pd.DataFrame({"a": a, "b": b, "colour": rng.integers(0, 3, n), "hint": hint})
    return x, pd.Series(y, name="label"), pd.Series(p, name="gender")


@pytest.fixture
def data_pipeline():
    rng = np.random.default_rng(0)
    (xt, yt, pt), (xv, yv, pv) = planted(6000, rng), planted(2000, rng)
    dataset = make_dataset(xt, yt, pt, xv, yv, pv, cont=["a", "b", "hint"], target_name="label",
                           protected_name="gender", name="planted")
    model = Model(model_architecture=LogisticRegression())
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, model=model)
    pipeline.run()
    return pipeline


def test_identify_and_repair_give_a_repaired_dataset_and_keep_the_baseline(data_pipeline):
    baseline = data_pipeline.model
    fit = baseline.model_fitted
    coefficients = fit.coef_.copy()
    identify = IdentifyBiasSources(nr_groups=5, group_def=["unsupervised"])
    debias = DebiasPipeline(data_pipeline=data_pipeline, identify_pipeline=identify,
                            repair_pipeline=RepairResamplePipeline())
    assert [type(s).__name__ for s in debias.steps] == [
        "IdentifyBiasSources", "RepairResamplePipeline", "FitRepairedModelStep",
        "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep",
        "DebiasPipelineKPIsStep"]
    debias.run()
    # The repair flow refits a copy: the baseline keeps its own fit.
    assert baseline.model_fitted is fit and np.array_equal(fit.coef_, coefficients)
    assert debias.get_model() is not baseline and debias.get_model().model_fitted is not fit
    assert identify.model is baseline  # the identify phase examines the baseline's model
    repaired = debias.get_repaired_dataset()
    dataset = data_pipeline.get_dataset()
    pd.testing.assert_frame_equal(repaired.features_validation, dataset.features_validation)
    assert repaired.number_of_training_samples > 0
    assert debias.name in debias.store.computed_metrics
    changes = debias.store.compared_pred_metrics
    assert changes["all_outcome_changed"] > 0
    kpis = debias.get_kpis()
    assert kpis["nr_pipelines_run"] == 0 and kpis["nr_issues_tested"] == 6 * 5
    for key in ("decrease_in_diff_priv_unpriv_due_mislabel",
                "decrease_in_nr_customers_mislabeled_due_bias",
                "percentage_capture_additional_good_customers"):
        assert isinstance(kpis[key], (int, float)) and not math.isnan(kpis[key])
    assert set(kpis["types_pipeline_run"]) >= {"data pipeline", "debias pipeline"}
    # Queries over the identify phase's store entries.
    labels = debias.get_identify_segment_all_labels()
    x, y, p = debias.get_identify_segment_by_label(labels[0])
    assert len(x) == len(y) == len(p) == debias.store.segment_masks[labels[0]].sum()
    thresholds = debias.get_thresholds()
    assert list(thresholds.columns) == ["threshold", "value", "definition"]
    assert sorted(thresholds["threshold"]) == sorted({
        "index_threshold", "limited_features_threshold", "group_threshold",
        "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
        "unpriv_skew_threshold", "correlation_threshold", "proxy_threshold"})
    assert debias.get_issues_summary() is debias.store.issues_summary


@pytest.mark.parametrize("repair", [False, True], ids=["identify-only", "with-repair"])
def test_a_fitted_model_is_warned_of_with_or_without_a_repair(data_pipeline, caplog, repair):
    """The repair refits a copy whose fit is cleared: the warning reads the user's model."""
    identify = IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"])
    with caplog.at_level(logging.WARNING):
        DebiasPipeline(data_pipeline=data_pipeline, identify_pipeline=identify,
                       repair_pipeline=RepairResamplePipeline() if repair else None)
    assert sum("Warning: potential data leak." in r.getMessage() for r in caplog.records) == 1


def test_identify_only_shares_the_model(data_pipeline):
    debias = DebiasPipeline(data_pipeline, metrics=[],
                            identify_pipeline=IdentifyBiasSources(nr_groups=3,
                                                                  group_def=["unsupervised"]))
    assert debias.model is data_pipeline.model and len(debias.metrics) == 1
    assert [type(s) for s in debias.steps[1:]] == [FitModelStep, CalculateMetricsStep,
                                                  DebiasPipelineKPIsStep]
    assert data_pipeline.store.tags[-1] == "debias pipeline"
    assert debias.get_thresholds().empty
    assert json.loads(debias.get_thresholds_json()) == {
        "columns": ["threshold", "value", "definition"], "index": [], "data": []}
    debias.run()
    assert debias.state.name == "COMPLETE" and debias.get_kpis()["nr_issues_tested"] == 18


def test_construction_errors_and_an_empty_pipeline(data_pipeline):
    with pytest.raises(ValueError, match="^The DebiasPipeline needs a DataPipeline object"):
        DebiasPipeline()
    repair_only = DebiasPipeline(data_pipeline, repair_pipeline=RepairResamplePipeline())
    assert [type(s) for s in repair_only.steps][1:2] == [FitRepairedModelStep]
    assert len(repair_only.steps) == 4
    empty = DebiasPipeline(data_pipeline)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        empty.run()
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        empty.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        empty.get_identify_segment_by_label(0)
    empty.store.all_segment_labels = [0]
    empty.store.segment_masks = {0: np.ones(6000, bool)}
    with pytest.raises(ValueError, match="^7 not in the segments definedby the identify method$"):
        empty.get_identify_segment_by_label(7)


class KpiRun:
    """What the KPI step reads of a debias pipeline."""

    def __init__(self, store, model, baseline, labels):
        self.store, self.model, self.labels = store, model, labels
        self.data_pipeline = make_pipeline(kpis=baseline)

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        return self.labels


def kpi_store(predictions, protected, label):
    n = len(label)
    x = pd.DataFrame({"a": np.arange(n, dtype=float)})
    dataset = make_dataset(x, pd.Series(label, name="label"), pd.Series(protected, name="g"),
                           x, pd.Series(label, name="label"), pd.Series(protected, name="g"),
                           target_name="label", protected_name="g")
    store = Store()
    store.issues_summary = pd.DataFrame({"segments": [[0, 1, 2], [3, 4]]})
    store.nr_issues_tested = 6
    store.tags = ["data pipeline", "debias pipeline", "data pipeline"]
    store.kpis = {"nr_pipelines_run": 1}
    store.repaired_datasets = [dataset]
    store.bias_params = BiasParams("g", 1, 0, 1, 0)
    return store, Recording(predictions, fitted="yes")


def test_debias_kpis_compare_with_the_baseline():
    protected = np.array([1] * 10 + [0] * 20)
    predictions = np.array([0] * 2 + [1] * 8 + [0] * 6 + [1] * 14)
    store, model = kpi_store(predictions, protected, np.ones(30, int))
    baseline = {"diff_priv_unpriv_due_mislabel": 20.0, "nr_customers_mislabeled_due_bias": 1.6,
                "additional_good_customers_potential_gain": 8.0}
    DebiasPipelineKPIsStep().execute(logging.getLogger("t"),
                                     KpiRun(store, model, baseline, [0, 1, 2, 3]))
    kpis = store.kpis
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (
        5, 24, 0)
    assert sorted(kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    assert [kpis[k] for k in ("percentage_fn_privileged", "percentage_fn_unprivileged",
                              "diff_priv_unpriv_due_mislabel",
                              "nr_customers_mislabeled_due_bias",
                              "additional_good_customers_potential_gain")] == pytest.approx(
        [20.0, 30.0, 10.0, 0.6, 3.0])
    assert [kpis["decrease_in_diff_priv_unpriv_due_mislabel"],
            kpis["decrease_in_nr_customers_mislabeled_due_bias"],
            kpis["percentage_capture_additional_good_customers"]] == pytest.approx(
        [50.0, 62.5, 62.5])


def test_debias_kpis_without_positives_are_nan_and_without_summary_untouched(caplog):
    protected = np.array([1] * 10 + [0] * 20)
    label = np.array([1] * 10 + [0] * 20)  # no unprivileged actual positive
    store, model = kpi_store(np.zeros(30, int), protected, label)
    baseline = {"diff_priv_unpriv_due_mislabel": 0, "nr_customers_mislabeled_due_bias": 2.0,
                "additional_good_customers_potential_gain": 8.0}
    DebiasPipelineKPIsStep().execute(logging.getLogger("t"), KpiRun(store, model, baseline, [0]))
    kpis = store.kpis
    assert math.isnan(kpis["percentage_fn_unprivileged"])
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0
    assert math.isnan(kpis["decrease_in_nr_customers_mislabeled_due_bias"])
    assert "no actual positive outcome" in caplog.text
    del store.issues_summary
    store.kpis = {}
    DebiasPipelineKPIsStep().execute(logging.getLogger("t"), KpiRun(store, model, baseline, [0]))
    assert store.kpis == {}


def test_repair_pipeline_defaults_and_store():
    repair = RepairResamplePipeline()
    [step] = repair.steps
    assert isinstance(step, ResampleUnbiasedSegmentsStep) and step.ratio_resample == 1
    assert (repair.random_seed, repair.debias_metrics, repair.parent_id) == (4, None, None)
    assert repair.name.startswith("RepairPipeline")
    assert repair.get_debias_params_all() == [] and repair.get_debias_params_all() is not \
        repair.get_debias_params_all()
    assert RepairResamplePipeline(steps=[]).steps[0] is not step
    parent = make_pipeline(computed_metrics={"x": 1}, dataset="data")
    built = RepairResamplePipeline(parent)
    assert built.store.computed_metrics == {"x": 1} and built.get_dataset() == "data"
    with pytest.raises(TypeError, match="parent_pipeline"):
        RepairResamplePipeline(parent_pipeline=parent)


def test_a_data_and_a_debias_run_are_recorded_in_the_project_kpis(data_pipeline, bare_bus):
    from tamrix_helmsy.core.projects import Project

    # The debias run writes its KPIs into the mapping it shares with the data run: copy first.
    data_kpis = dict(data_pipeline.store.kpis)
    identify = IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"])
    debias = DebiasPipeline(data_pipeline, identify_pipeline=identify)
    debias.run()
    debias_kpis = dict(debias.get_kpis())
    assert getattr(debias, "is_final", False) is False
    project = Project("kpis", "k")
    project.update_kpis(types_pipeline_run=debias_kpis["types_pipeline_run"], nr_pipelines_run=2,
                        nr_issues_found=debias_kpis["nr_issues_found"],
                        nr_issues_tested=debias_kpis["nr_issues_tested"],
                        data_pipeline_kpis=data_kpis, debias_pipeline_kpis=debias_kpis,
                        pipeline_object=debias)
    assert debias.is_final is True
    shown = json.loads(project.get_kpis())
    assert shown["data_pipeline_kpis"] == [json.loads(json.dumps(data_kpis))]
    assert shown["decrease_in_diff_priv_unpriv_due_mislabel"] == \
        debias_kpis["decrease_in_diff_priv_unpriv_due_mislabel"]
    assert shown["types_pipeline_run"] == list(dict.fromkeys(debias_kpis["types_pipeline_run"]))
    table = project.get_kpis_dataframe()
    assert table.index.tolist() == [0, 1]
    assert table.loc[0, "diff_priv_unpriv_due_mislabel"] == data_kpis["diff_priv_unpriv_due_mislabel"]
    assert table.loc[1, "percentage_capture_additional_good_customers"] == \
        debias_kpis["percentage_capture_additional_good_customers"]
