"""Concept drift threshold pipeline: construction, the largest class distance per feature and
measure (the concept drift scan's tables), and the threshold test."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.utils import calculate_conditional_probs
from tamrix_helmsy.core.measures import CONCEPT_DRIFT_MEASURES, concept_drift_measure
from tamrix_helmsy.core.pipelines import IdentifyConceptDriftPipeline, Pipeline
from tamrix_helmsy.core.pipelines import identify_concept_drift_pipeline as module
from tamrix_helmsy.core.snapshots.snapshot_scans import concept_drift_metrics_scan
from tamrix_helmsy.core.store import Store


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(CONCEPT_DRIFT_MEASURES)
    yield
    CONCEPT_DRIFT_MEASURES[:] = saved


class Frame:
    """The members of a dataset that the concept drift tables read."""

    def __init__(self, features, target, categorical=(), target_categorical=True):
        self.frame = pd.DataFrame(features)
        self.target = pd.Series(target)
        self.categorical_features = tuple(categorical)
        self.feature_names = tuple(self.frame.columns)
        self.target_categorical = target_categorical
        self.number_of_samples = len(self.frame)

    def feature(self, name, mask=""):
        return self.frame[name]

    def is_target_categorical(self):
        return self.target_categorical


def test_construction_defaults_and_checks(credit_drift_pair):
    pipeline = IdentifyConceptDriftPipeline(datasets=credit_drift_pair)
    # No interval and no flag: every measure takes its own default interval and side.
    assert pipeline.threshold_interval == (None, None)
    assert (pipeline.ignore_lower, pipeline.ignore_upper, pipeline.number_of_bins) == (
        None, None, 10)
    assert pipeline.concept_drift_measures is CONCEPT_DRIFT_MEASURES
    assert pipeline.steps == [] and pipeline.store.concept_drift_measures == {}
    assert pipeline.name.startswith("IdentifyConceptDriftPipeline")
    assert IdentifyConceptDriftPipeline(datasets=list(credit_drift_pair),
                                        concept_drift_measures=[]).concept_drift_measures is \
        CONCEPT_DRIFT_MEASURES
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        IdentifyConceptDriftPipeline(datasets=credit_drift_pair, ignore_upper=True,
                                     ignore_lower=True)
    IdentifyConceptDriftPipeline(datasets=credit_drift_pair, ignore_upper=True,
                                 ignore_lower=False)
    with pytest.raises(ValueError, match="needs a pair of Dataset objects"):
        IdentifyConceptDriftPipeline(datasets=None)
    with pytest.raises(ValueError, match="values to unpack"):
        IdentifyConceptDriftPipeline(datasets=credit_drift_pair[:1])
    named = IdentifyConceptDriftPipeline(datasets=credit_drift_pair, name="mine",
                                         threshold_on_significance=True)
    named.init_steps()
    assert named.name == "mine"
    assert named.steps[0].threshold_on_siginificance is True


def test_concept_drift_reports_the_planted_drift(credit_drift_pair, caplog):
    base, comparison = credit_drift_pair
    pipeline = IdentifyConceptDriftPipeline(datasets=credit_drift_pair, threshold_upper=0.1)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    values = pipeline.store.concept_drift_measure_values
    assert list(values) == list(base.feature_names)
    # Without missing distances the largest is the scan's.
    scanned = concept_drift_metrics_scan.calculate_concept_drift_measures(
        SimpleNamespace(dataset=base, comparison_dataset=comparison), list(CONCEPT_DRIFT_MEASURES),
        logging.getLogger("t"))
    assert values == scanned
    issues = pipeline.get_issues_output()
    assert "age" in {i.feature for i in issues}
    assert {i.name for i in issues} == {"concept_drift_above_threshold"}
    # The lower bound left out is the distances' own, 0.0.
    assert all(i.threshold == (0.0, 0.1) and i.segment == "all" for i in issues)
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.measure) for a in aggregates] == [
        ("concept_drift_above_threshold", m) for m in CONCEPT_DRIFT_MEASURES]
    assert all(a.total_issues_tested == len(base.feature_names) for a in aggregates)
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", False, 0)
    assert pipeline.store.global_segment_size == base.number_of_samples
    messages = [r.getMessage() for r in caplog.records]
    assert "Calculated concept drift measures" in messages
    assert "Identifying concept drift issues." in messages
    assert "Testing concept drift for income" in messages


@pytest.mark.parametrize("distances, expected", [
    ([0.2, math.nan, 0.1], 0.1), ([0.2, 0.5, math.nan], math.nan), ([0.4, 0.4], 0.4),
    ([0.3], 0.3), ([math.nan, 0.2], 0.2),
], ids=["nan-replaced-by-next", "nan-last", "equal", "single-class", "nan-first"])
def test_largest_class_distance_and_its_nan_rule(distances, expected):
    answers = iter(distances)

    @concept_drift_measure
    def scripted(expected_dist, new_dist):
        return next(answers)

    classes = list(range(len(distances)))
    datasets = (Frame({"c": classes}, [0] * len(classes), ["c"]),
                Frame({"c": classes}, [0] * len(classes), ["c"]))
    step = module.CalculateConceptDriftMetricsStep(datasets, [scripted])
    pipeline = Pipeline(name="p", steps=[step])
    pipeline.run()
    value = pipeline.store.concept_drift_measure_values["c"]["scripted"]
    assert value == expected or (math.isnan(value) and math.isnan(expected))


def test_a_binned_target_is_laid_on_the_classes_of_both_datasets():
    base = Frame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
                 target_categorical=False)
    comparison = Frame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, [1.0] * 6)
    tables = calculate_conditional_probs(base, comparison, number_of_bins=3)
    assert tables["x"][0].shape[0] != tables["x"][1].shape[0]
    seen = []

    @concept_drift_measure
    def lengths(expected_dist, new_dist):
        seen.append((len(expected_dist), len(new_dist)))
        return 0.0

    pipeline = IdentifyConceptDriftPipeline(datasets=(base, comparison),
                                            concept_drift_measures=[lengths], number_of_bins=3)
    pipeline.run()
    assert seen == [(2, 2)] * 3
    assert pipeline.store.concept_drift_measure_values == {"x": {"lengths": 0.0}}


@pytest.mark.parametrize("value, ignore, issues, aggregates", [
    (0.3, (False, False), ["concept_drift_below_threshold"],
     [("concept_drift_below_threshold", 1, 1), ("concept_drift_above_threshold", 1, 0)]),
    (1.2, (False, False), ["concept_drift_above_threshold"],
     [("concept_drift_below_threshold", 1, 0), ("concept_drift_above_threshold", 1, 1)]),
    (0.5, (False, False), [],
     [("concept_drift_below_threshold", 1, 0), ("concept_drift_above_threshold", 1, 0)]),
    (0.3, (True, False), [], [("concept_drift_above_threshold", 1, 0)]),
    (1.2, (False, True), [], [("concept_drift_below_threshold", 1, 0)]),
    (math.nan, (True, False), ["concept_drift_above_threshold"],
     [("concept_drift_above_threshold", 1, 1)]),
    # No aggregate on the upper side: a missing value is tested on the lower side alone.
    (math.nan, (False, True), [], [("concept_drift_below_threshold", 1, 0)]),
], ids=["below", "above", "bound", "lower-ignored", "upper-ignored", "nan",
        "nan-upper-ignored"])
def test_threshold_test(value, ignore, issues, aggregates):
    store = Store()
    store.segment_masks = {"all": np.array([]), "young": [True, True]}
    store.segment_business_rules = {"all": "all", "young": "age < 30"}
    store.concept_drift_measure_values = {"income": {"kl_divergence": value}}
    kl = CONCEPT_DRIFT_MEASURES[2]
    step = module.TestConceptDriftMeasureIssue(concept_drift_measures=[kl],
                                               threshold_interval=(0.5, 1.0),
                                               ignore_lower_threshold=ignore[0],
                                               ignore_upper_threshold=ignore[1])
    pipeline = Pipeline(name="p", steps=[step], store=store)
    pipeline.run()
    found = pipeline.get_issues_output()
    assert [i.name for i in found] == issues
    assert all(i.feature == "income" and i.measure is kl and i.segment == "all" for i in found)
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in
            pipeline.get_aggregate_issues()] == aggregates
    assert [(s.name, s.is_global, s.number_of_samples, s.tags) for s in
            pipeline.get_segments()] == [("all", False, 0, {"kl_divergence"}),
                                         ("young", False, 2, {"kl_divergence"})]
