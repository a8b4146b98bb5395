"""Feature and target drift threshold pipelines: construction, the measured values (the drift
scans' road), the threshold test and what the pipeline records."""

import logging
import math

import numpy as np
import pytest

from tamrix_helmsy.core.datasets.utils import calculate_histogram_bin_breakpoints
from tamrix_helmsy.core.measures import DRIFT_MEASURES, drift_measure
from tamrix_helmsy.core.pipelines import (IdentifyFeatureDriftPipeline,
                                          IdentifyTargetDriftPipeline, Pipeline)
from tamrix_helmsy.core.pipelines import identify_drift_pipeline as module
from tamrix_helmsy.core.snapshots.snapshot_scans import drift_metrics_scan
from tamrix_helmsy.core.store import Store

psi, jensen_shannon, kolmogorov_smirnov = DRIFT_MEASURES[:3]
FEATURE_MISSING = ("An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from "
                   "which to read data.")
TARGET_MISSING = ("An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from "
                  "which to read data.")


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(DRIFT_MEASURES)
    yield
    DRIFT_MEASURES[:] = saved


@pytest.mark.parametrize("cls, message", [(IdentifyFeatureDriftPipeline, FEATURE_MISSING),
                                          (IdentifyTargetDriftPipeline, TARGET_MISSING)],
                         ids=["feature", "target"])
def test_construction_checks(cls, message, credit_drift_pair):
    for missing in (None, (), []):
        with pytest.raises(ValueError, match=f"^{message}$"):
            cls(datasets=missing)
    with pytest.raises(ValueError, match=f"^{message}$"):
        cls(datasets=None, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        cls(datasets=credit_drift_pair, ignore_lower=True, ignore_upper=True)
    for wrong in (credit_drift_pair[:1], credit_drift_pair + credit_drift_pair[:1]):
        with pytest.raises(ValueError, match="values to unpack"):
            cls(datasets=wrong)
    for measures in (None, []):
        assert cls(datasets=credit_drift_pair, drift_measures=measures).drift_measures is \
            DRIFT_MEASURES
    mine = [psi]
    pipeline = cls(datasets=credit_drift_pair, drift_measures=mine, threshold_lower=0.9,
                   threshold_upper=0.1, ignore_upper=True)
    assert pipeline.drift_measures is mine and pipeline.threshold_interval == (0.9, 0.1)
    assert pipeline.steps == [] and pipeline.store.drift_measures == {}
    assert (pipeline.dataset1, pipeline.dataset2) == credit_drift_pair
    kept = Store()
    kept.drift_measures = {"x": 1}
    parent = Pipeline(name="parent", steps=[object()])
    pipeline = cls(parent, credit_drift_pair, store=kept)
    assert pipeline.store is kept and kept.drift_measures == {"x": 1}
    assert pipeline.parent_id == parent.id


def test_feature_and_target_twins_differ_in_their_further_keywords(credit_drift_pair):
    feature = IdentifyFeatureDriftPipeline(datasets=credit_drift_pair, name="mine",
                                           record_to_db=False)
    assert (feature.name, feature.record_to_db) == ("mine", False)
    assert feature.features == credit_drift_pair[0].feature_names
    assert IdentifyFeatureDriftPipeline(datasets=credit_drift_pair, features=[]).features == []
    with pytest.raises(TypeError, match="multiple values for keyword argument 'steps'"):
        IdentifyFeatureDriftPipeline(datasets=credit_drift_pair, steps=[])
    target = IdentifyTargetDriftPipeline(datasets=credit_drift_pair, name="mine",
                                         record_to_db=False)
    assert target.name.startswith("IdentifyTargetDriftPipeline") and target.record_to_db is True
    assert target.kwargs == {"name": "mine", "record_to_db": False}
    target.init_steps()
    assert target.steps[0].kwargs == {"name": "mine", "record_to_db": False}


def per_call(base, comparison, name, measures, categorical, **kwargs):
    breakpoints = None if categorical else calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=comparison, feature_name=name)
    sample = base.target if name == base.target_name else base.feature(name)
    other = comparison.target if name == base.target_name else comparison.feature(name)
    return {f.__name__: f(sample, other, is_categorical=categorical, breakpoints=breakpoints,
                          **kwargs).value for f in measures}


def same(left, right):
    assert left.keys() == right.keys()
    for key, value in left.items():
        assert value == right[key] or (math.isnan(value) and math.isnan(right[key])), key


def test_feature_drift_reports_the_planted_drift(credit_drift_pair, caplog):
    base, comparison = credit_drift_pair
    pipeline = IdentifyFeatureDriftPipeline(datasets=credit_drift_pair)
    with caplog.at_level(logging.DEBUG):
        pipeline.run()
    values = pipeline.store.drift_measures
    # The base dataset's feature order, every run.
    assert list(values) == list(base.feature_names)
    for name in ("income", "age", "region"):
        categorical = name in base.categorical_features
        same(values[name], per_call(base, comparison, name, DRIFT_MEASURES, categorical,
                                    number_of_bins=10))
    # The drift scan measures the same values.
    scanned = drift_metrics_scan.calculate_drift_measures(
        type("S", (), {"dataset": base, "comparison_dataset": comparison})(),
        list(base.feature_names), list(DRIFT_MEASURES), logging.getLogger("t"))
    for name in base.feature_names:
        same(values[name], {k: v.value for k, v in scanned[name].items()})

    issues = pipeline.get_issues_output()
    drifted = {(i.feature, i.measure.__name__) for i in issues}
    assert {("income", "psi"), ("age", "psi")} <= drifted
    # Each measure on its own side: distances above (0.0, 0.2), p-values below (0.05, 1.0).
    assert all(i.segment == "all" for i in issues)
    assert {(i.measure.__name__, i.name, i.threshold) for i in issues} <= {
        ("psi", "feature_drift_above_threshold", (0.0, 0.2)),
        ("jensen_shannon", "feature_drift_above_threshold", (0.0, 0.2)),
        ("kolmogorov_smirnov", "feature_drift_below_threshold", (0.05, 1.0))}
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.measure) for a in aggregates] == [
        ("feature_drift_above_threshold", DRIFT_MEASURES[0]),
        ("feature_drift_above_threshold", DRIFT_MEASURES[1]),
        ("feature_drift_below_threshold", DRIFT_MEASURES[2])]
    features = len(base.feature_names)
    assert all(a.total_issues_tested == features for a in aggregates)
    assert sum(a.issues_found for a in aggregates) == len(issues)
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples,
            segment.tags) == ("all", "all", True, base.number_of_samples,
                              {"psi", "jensen_shannon", "kolmogorov_smirnov"})
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Calculated breakpoints for income - [") for m in messages)
    assert not any(m.startswith("Calculated breakpoints for region") for m in messages)
    assert any(m.startswith("Calculated drift measures. {'age': {'psi': ") for m in messages)
    assert "Threshold = (0.0, 0.2)" in messages and "Threshold = (0.05, 1.0)" in messages
    assert any(m.startswith("psi for income = ") for m in messages)
    steps = pipeline.steps
    pipeline.run()
    assert pipeline.steps is steps and len(pipeline.get_segments()) == 1


def test_target_drift_reports_the_planted_drift(credit_drift_pair, caplog):
    base, comparison = credit_drift_pair
    pipeline = IdentifyTargetDriftPipeline(datasets=credit_drift_pair,
                                           drift_measures=[psi, kolmogorov_smirnov],
                                           threshold_lookup={"psi": (0.0, 0.05),
                                                             "kolmogorov_smirnov": (0.05, 1.0)})
    with caplog.at_level(logging.INFO):
        pipeline.run()
    values = pipeline.store.target_drift_measure_values
    same(values, per_call(base, comparison, "approved", [psi, kolmogorov_smirnov], True))
    assert "Calculated target drift measures." in [r.getMessage() for r in caplog.records]
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.measure, i.threshold) for i in issues] == [
        ("target_drift_above_threshold", None, psi, (0.0, 0.05)),
        ("target_drift_below_threshold", None, kolmogorov_smirnov, (0.05, 1.0))]
    # No flag given: psi is tested above, the p-value below.
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in
            pipeline.get_aggregate_issues()] == [
        ("target_drift_above_threshold", 1, 1), ("target_drift_below_threshold", 1, 1)]
    both = IdentifyTargetDriftPipeline(datasets=credit_drift_pair,
                                       drift_measures=[psi, kolmogorov_smirnov],
                                       threshold_lookup={"psi": (0.0, 0.05),
                                                         "kolmogorov_smirnov": (0.05, 1.0)},
                                       ignore_lower=False, ignore_upper=False)
    both.run()
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in
            both.get_aggregate_issues()] == [
        ("target_drift_below_threshold", 1, 0), ("target_drift_above_threshold", 1, 1),
        ("target_drift_below_threshold", 1, 1), ("target_drift_above_threshold", 1, 0)]


def test_a_continuous_target_logs_its_breakpoints_once_per_measure(credit_drift_pair, caplog):
    base, comparison = credit_drift_pair
    base._target_categorical = False
    try:
        pipeline = IdentifyTargetDriftPipeline(datasets=credit_drift_pair)
        with caplog.at_level(logging.DEBUG):
            pipeline.run()
        expected = per_call(base, comparison, "approved", DRIFT_MEASURES, False)
    finally:
        base._target_categorical = True
    same(pipeline.store.target_drift_measure_values, expected)
    lines = [r for r in caplog.records if r.getMessage().startswith("Calculated breakpoints")]
    assert len(lines) == 3


LISTED = ("Cannot run feature drift as the datasets  have no features in common present in  "
          "specified feature list.")


def test_no_common_feature_is_refused_when_the_steps_are_built(credit_drift_pair):
    base, comparison = credit_drift_pair
    elsewhere = type("Other", (), {"feature_names": ["elsewhere"]})()
    # The pipeline hands its step the base dataset's names when it is given none.
    for datasets, features in (((base, elsewhere), None), (credit_drift_pair, []),
                               (credit_drift_pair, ["nowhere"])):
        pipeline = IdentifyFeatureDriftPipeline(datasets=datasets, features=features)
        with pytest.raises(ValueError, match=f"^{LISTED}$"):
            pipeline.run()
    with pytest.raises(ValueError, match="^Cannot run feature drift as the datasets  have no "
                                         "features in common.$"):
        module.CalculateDriftMetricsStep((base, elsewhere), list(DRIFT_MEASURES))


def test_given_features_keep_the_base_order_and_drop_unknown_names(credit_drift_pair):
    step = module.CalculateDriftMetricsStep(credit_drift_pair, [], ["region", "nowhere", "age",
                                                                     "age"])
    assert step.features == ["age", "region"]
    pipeline = Pipeline(name="p", steps=[step])
    pipeline.run()
    assert pipeline.store.drift_measures == {"age": {}, "region": {}}
    assert pipeline.store.global_segment_size == credit_drift_pair[0].number_of_samples


def test_measures_of_users_take_the_per_call_road(credit_drift_pair):
    seen = []

    @drift_measure
    def mean_gap(expected_dist, new_dist, breakpoints=None, number_of_bins=None):
        seen.append(number_of_bins)
        return float(abs(np.mean(expected_dist) - np.mean(new_dist)))

    pipeline = IdentifyFeatureDriftPipeline(datasets=credit_drift_pair,
                                            drift_measures=[mean_gap, psi],
                                            features=["income"], number_of_bins=7)
    pipeline.run()
    assert seen == [7]
    assert pipeline.store.drift_measures["income"]["mean_gap"] > 5000


def run_test_step(values, ignore=(False, False), lookup=None, interval=(0.5, 1.0),
                  target=False, masks=None):
    store = Store()
    store.segment_masks = masks or {"all": np.array([])}
    store.segment_business_rules = {label: label for label in store.segment_masks}
    store.global_segment_size = 40
    cls = module.TestTargetDriftMeasureIssue if target else module.TestDriftMeasureIssue
    if target:
        store.target_drift_measure_values = {"psi": values[0]}
    else:
        store.drift_measures = {f"f{i}": {"psi": v} for i, v in enumerate(values)}
    step = cls(threshold_interval=interval, threshold_lookup=lookup,
               ignore_lower_threshold=ignore[0], ignore_upper_threshold=ignore[1],
               drift_measures=[psi])
    pipeline = Pipeline(name="p", steps=[step], store=store)
    pipeline.run()
    return pipeline


def counts(pipeline):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in
            pipeline.get_aggregate_issues()]


@pytest.mark.parametrize("values, ignore, lookup, issues, aggregates", [
    ([0.5, 1.0, 0.4, 1.2], (False, False), None,
     [("f2", "feature_drift_below_threshold"), ("f3", "feature_drift_above_threshold")],
     [("feature_drift_below_threshold", 4, 1), ("feature_drift_above_threshold", 4, 1)]),
    ([0.4, 1.2, math.nan], (True, False), None,
     [("f1", "feature_drift_above_threshold"), ("f2", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 3, 2)]),
    # A missing value with the upper side ignored: no issue, tested on the lower side.
    ([math.nan, None, 0.1, 1.5], (False, True), None, [("f2", "feature_drift_below_threshold")],
     [("feature_drift_below_threshold", 4, 1)]),
    ([0.15], (True, False), {"psi": (0.0, 0.1)}, [("f0", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 1, 1)]),
    ([], (False, False), None, [],
     [("feature_drift_below_threshold", 0, 0), ("feature_drift_above_threshold", 0, 0)]),
], ids=["bounds-inclusive", "lower-ignored-nan", "missing-upper-ignored", "lookup", "no-values"])
def test_threshold_test(values, ignore, lookup, issues, aggregates):
    pipeline = run_test_step(values, ignore, lookup)
    assert [(i.feature, i.name) for i in pipeline.get_issues_output()] == issues
    assert counts(pipeline) == aggregates
    expected = lookup["psi"] if lookup else (0.5, 1.0)
    assert all(i.threshold == expected and i.measure is psi and i.segment == "all"
               for i in pipeline.get_issues_output())
    assert all(a.threshold == expected for a in pipeline.get_aggregate_issues())


def test_test_step_records_every_store_segment_and_the_pipeline_interval():
    masks = {"all": np.array([]), "young": [True, False, True]}
    pipeline = run_test_step([2.0], interval=(0.0, 1.5), masks=masks)
    segments = pipeline.get_segments()
    assert [(s.name, s.is_global, s.number_of_samples) for s in segments] == [
        ("all", True, 40), ("young", False, 0)]
    (issue,) = pipeline.get_issues_output()
    assert issue.threshold == (0.0, 1.5)
    target = run_test_step([math.nan], target=True)
    assert [(i.name, i.feature) for i in target.get_issues_output()] == [
        ("target_drift_above_threshold", None)]
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run_test_step([0.5], interval=(0.9, 0.1))
