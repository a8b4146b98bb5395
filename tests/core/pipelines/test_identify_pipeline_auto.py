"""The automatic bias-source search: its default steps, the parent's model, the debias road and a
run over tree segments."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate
from tamrix_helmsy.core.models.model import DefaultRandomForestClassifier, Model
from tamrix_helmsy.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from tamrix_helmsy.core.pipelines.step import Step
from tamrix_helmsy.core.pipelines.steps import (
    FitSegmentStep, GetTreeSegmentLabelStep, ProfilerStep, ProtectedStatsStep,
    RankBiasedSegmentsStep)
from tamrix_helmsy.core.store import Store

from _step_kit import Fixed, Run, make_dataset


class Holder(Step):
    """A step that holds a model and notes the one it has when it runs."""

    def __init__(self):
        self.model = None
        self.seen = None

    def execute(self, log, pipeline):
        self.seen = self.model


def test_defaults_and_min_cluster_size():
    auto = IdentifyBiasSourcesAuto(min_cluster_size=50, fit_metrics=[])
    tree, fit, rank, profiler, stats = auto.steps
    assert [type(s) for s in auto.steps] == [GetTreeSegmentLabelStep, FitSegmentStep,
                                             RankBiasedSegmentsStep, ProfilerStep,
                                             ProtectedStatsStep]
    assert tree.group_threshold == profiler.group_threshold == stats.group_threshold == 50
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold,
            tree.max_tree_depth) == (0.5, 0.2, 0.2, 5)
    assert [tree.continuous_continuous_measure, tree.categorical_categorical_measure,
            tree.binary_continuous_measure, tree.categorical_continuous_measure] == [
        pearsons, cramersv, pointbiserial, rankbiserial]
    assert fit.model is auto.model and isinstance(auto.model, DefaultRandomForestClassifier)
    assert auto.fit_metrics == [accuracy] and auto.bias_metric is true_pos_rate
    assert rank.cutoff == 0.4 and auto.random_seed == 4 and auto.TYPE == "identify"
    assert auto.thresholds["proxy_issue"] == (0.0, 0.5)
    assert auto.thresholds is not IdentifyBiasSourcesAuto().thresholds
    assert auto.model is not IdentifyBiasSourcesAuto().model


def test_run_hands_the_parents_model_to_the_steps_that_hold_one(caplog):
    model = Model(model_fitted=Fixed([0]))
    parent = Run(model=model, steps=[], store=Store())
    holder = Holder()
    auto = IdentifyBiasSourcesAuto(pipeline=parent, steps=[holder])
    Run(steps=[])  # a newer pipeline is not the parent
    with caplog.at_level(logging.INFO):
        auto.run()
    assert "Using parent model" in caplog.text
    assert auto.model is model and holder.seen is model


def test_without_a_parent_the_own_model_stays(caplog):
    holder = Holder()
    holder.model = own = Model(model_fitted=Fixed([1]))
    auto = IdentifyBiasSourcesAuto(steps=[holder])
    with caplog.at_level(logging.INFO):
        auto.run()
    assert "Using parent model" not in caplog.text and holder.seen is own


def test_from_debias_pipeline_reads_the_newest_repaired_dataset():
    data = Run(model=None, steps=[], store=Store())
    data.store.bias_params = BiasParams("gender", 1, 0, 1, 0)
    outer = Store(parent_store=data.store)
    outer.repaired_datasets = ["old", "new"]
    debias = SimpleNamespace(store=outer, data_pipeline=data)
    auto = IdentifyBiasSourcesAuto.from_debias_pipeline(debias, min_cluster_size=7)
    assert auto.get_dataset() == "new" and auto.steps[0].group_threshold == 7
    assert auto.get_debias_params_all() is data.store.bias_params
    assert auto.get_debias_params_by_key("no_such_field") is None
    other = IdentifyBiasSourcesAuto.from_debias_pipeline(debias)
    assert isinstance(other.model, DefaultRandomForestClassifier) and other.model is not auto.model


def test_the_tree_step_writes_segments_and_measures(caplog):
    rng = np.random.default_rng(0)
    n = 900
    age = rng.uniform(20, 70, n)
    gender = rng.integers(0, 2, n)
    income = np.where(age > 55, gender * 3 + rng.normal(0, 0.2, n), rng.normal(0, 1, n))
    x = pd.DataFrame({"age": age, "income": income, "colour": rng.integers(0, 3, n)})
    y = pd.Series(rng.integers(0, 2, n))
    dataset = make_dataset(x, y, pd.Series(gender, name="gender"), cont=["age", "income"])
    store = Store()
    store.dataset = dataset
    store.bias_params = BiasParams("gender", 1, 0, 1, 0)
    store.encoder = None
    pipeline = Run(model=None, steps=[GetTreeSegmentLabelStep(group_threshold=100)], store=store)
    pipeline.run()
    rules = store.segment_business_rules
    assert any(rule.startswith("`age` >") for rule in rules.values())
    assert set(store.segment_masks) == set(rules) == set(store.all_segment_labels)
    assert all(len(mask) == n for mask in store.segment_masks.values())
    assert store.segmentation_function == "tree_segmentation"
    assert set(store.measure_dict) == {"proxy", "correlation"}
    assert store.measure_dict["proxy"]["income"] is pointbiserial


def test_feature_leak_auto_defaults_and_a_planted_target_leak():
    from tamrix_helmsy.core.pipelines import IdentifyFeatureLeakPipelineAuto
    from tamrix_helmsy.core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

    bare = IdentifyFeatureLeakPipelineAuto(steps=[])
    tree, target, demographic = bare.steps
    assert [type(s) for s in bare.steps] == [GetTreeSegmentLabelStep, TargetLeakageStep,
                                             DemographicLeakageStep]
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold,
            tree.group_threshold, tree.max_tree_depth) == (0.6, 0.2, 0.2, 1000, 5)
    assert target.issue_metric is np.corrcoef is demographic.issue_metric
    assert (target.issue_threshold, target.group_threshold) == (0.9, 1000)
    assert bare.random_seed == 4 and bare.model is None
    assert bare.TYPE == "identify-feature-leak-auto"
    assert bare.store.tags == ["IdentifyDataLeakageAuto"]

    rng = np.random.default_rng(3)
    n = 2500
    label = rng.integers(0, 2, n)
    x = pd.DataFrame({"age": rng.uniform(20, 70, n), "leak": label + rng.normal(0, 0.05, n),
                      "colour": rng.integers(0, 3, n)})
    dataset = make_dataset(x, pd.Series(label, name="label"),
                           pd.Series(rng.integers(0, 2, n), name="gender"),
                           cont=["age", "leak"])
    parent = Run(model=None, steps=[], store=Store())
    parent.store.dataset = dataset
    parent.store.bias_params = BiasParams("gender", 1, 0, 1, 0)
    parent.store.encoder = None
    auto = IdentifyFeatureLeakPipelineAuto(pipeline=parent, record_to_db=False)
    assert auto.store._parent_store is parent.store
    auto.run()
    target_data, demographic_data = auto.get_issues_all()
    flagged = {row[1] for row in target_data if row[3] == "target_leakage_issue"}
    assert flagged == {"leak"}
    assert [row[1] for row in auto.get_issues()] == ["leak"]
