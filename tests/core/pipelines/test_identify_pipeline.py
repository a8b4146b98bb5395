"""The bias-source and leakage identify pipelines: steps, store wiring and the parent model."""

import logging

import numpy as np
import pytest

from tamrix_helmsy.core.models.model import DefaultRandomForestClassifier, Model
from tamrix_helmsy.core.pipelines import IdentifyBiasSources, IdentifyLeakagePipeline
from tamrix_helmsy.core.pipelines.steps import (
    DemographicLeakageStep, FitSegmentStep, GetGroupLabelStep, ProfilerStep, ProtectedStatsStep,
    RankBiasedSegmentsStep, TargetLeakageStep)
from tamrix_helmsy.core.store import Store

from _step_kit import Fixed, Run, make_pipeline


class Named(Run):
    def get_algorithm_class_name(self):
        return "Parent"


def test_bias_sources_default_steps():
    identify = IdentifyBiasSources(min_cluster_size=500, fit_metrics=[], cutoff=0.3)
    kinds = [type(s) for s in identify.steps]
    assert kinds == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                     ProtectedStatsStep]
    group, fit, rank, profiler, stats = identify.steps
    assert group.group_def == ["unsupervised", "feature_level"]
    assert fit.model is identify.model and isinstance(identify.model,
                                                      DefaultRandomForestClassifier)
    assert [m.__name__ for m in identify.fit_metrics] == ["accuracy"]
    assert rank.cutoff == 0.3 and stats.group_threshold == 500 and profiler.group_threshold == 1000
    assert identify.model is not IdentifyBiasSources().model
    assert identify.thresholds["sampling_threshold"] == (0.8, 1.0)
    assert identify.name.startswith("IdentifyPipeline")


def test_the_given_pipeline_is_the_parent(caplog):
    model = Model(model_fitted=Fixed([0]))
    parent = Named(model=model, steps=[], store=Store())
    parent.store.bias_params = "params"
    with caplog.at_level(logging.INFO):
        identify = IdentifyBiasSources(pipeline=parent, steps=[FitSegmentStep(model=None),
                                                               RankBiasedSegmentsStep()])
        Run(steps=[])  # a newer pipeline under the same id is not the parent
        assert identify.get_algorithm_class_name() == "Parent"
        take = identify.steps
        identify.steps = []  # stop before any step runs
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            identify.run()
    assert "Using parent model" in caplog.text and identify.model is model
    identify.steps = take
    assert identify.store._parent_store is parent.store
    assert identify.get_debias_params_all() == "params"


def test_without_a_parent_nothing_is_taken_and_nothing_recurses(caplog):
    model = Model(model_fitted=Fixed([0]))
    with caplog.at_level(logging.WARNING):
        identify = IdentifyBiasSources(identify_model=model, steps=[RankBiasedSegmentsStep()])
    assert caplog.text.count("potential data leak") == 1
    assert identify.get_algorithm_class_name() is None  # the newest pipeline is itself
    leak = IdentifyLeakagePipeline()
    assert leak.get_algorithm_class_name() is None


def test_leakage_pipeline_steps_and_segments():
    leak = IdentifyLeakagePipeline(issue_threshold=0.5, group_threshold=10, nr_groups=2)
    group, target, demographic = leak.steps
    assert isinstance(target, TargetLeakageStep) and isinstance(demographic,
                                                                 DemographicLeakageStep)
    assert group.group_def == ["cluster_level", "feature_level"] and group.nr_groups == 2
    assert target.issue_metric is np.corrcoef and demographic.issue_threshold == 0.5
    assert leak.store.tags == ["IdentifyDataLeakage"]
    store = leak.store
    store.segment_masks = {"a": np.array([True, False]), "b": np.array([False, True]),
                           "c": np.array([True, True])}
    store.segment_business_rules = {"a": "x > 1", "b": "x <= 1", "c": "x > 1"}
    leak.save_segments()
    assert [(s.name, s.tags) for s in leak.segments] == [("a", {"corrcoef"}), ("b", {"corrcoef"})]
    store.target_leakage_data, store.demographic_leakage_data = [], [1]
    assert leak.get_issues_all() == ([], [1])
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
        IdentifyLeakagePipeline(steps=[1], parent_pipeline=None)
