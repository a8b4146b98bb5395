"""Root-cause pipelines of feature and target drift: the drifted region is found, on feature
tables and on the datasets themselves; sides, aggregates, labels, breakpoints and refusals."""

import logging
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from rca_samples import (city_b, drifted, planted, record_constructions, share_in, simple,
                         target_drifted)
from tamrix_helmsy.core.algorithms import TamrixDriftDecisionTreeDataset
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.datasets.utils import calculate_histogram_bin_breakpoints
from tamrix_helmsy.core.measures import DRIFT_MEASURES
from tamrix_helmsy.core.pipelines import IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA
from tamrix_helmsy.core.pipelines import identify_rca_drift_pipeline as module
from tamrix_helmsy.core.store import Store

psi, jensen_shannon, kolmogorov_smirnov = DRIFT_MEASURES
# The whole city "b" drifts far more than any mix of it with other rows.
LOOKUP = {"psi": (0.0, 3.0)}


@pytest.fixture(scope="module")
def pair():
    base, comparison = drifted()
    return base, simple(base), simple(comparison)


def issue_rules(pipeline):
    segments = {s.name: s.business_rule for s in pipeline.get_segments()}
    return [(i.name, i.feature, i.measure.__name__, segments[i.segment])
            for i in pipeline.get_issues_output()]


def feature_pipeline(pair, **kwargs):
    _, base, comparison = pair
    settings = dict(drift_measures=[psi], threshold_lower=0.0, threshold_upper=0.2,
                    threshold_lookup=LOOKUP, ignore_lower_threshold=True,
                    ignore_upper_threshold=False)
    settings.update(kwargs)
    return IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                         **settings)


def test_drifted_city_is_found(pair, caplog):
    frame = pair[0]
    pipeline = feature_pipeline(pair, features=["income", "city"])
    with caplog.at_level(logging.DEBUG):
        pipeline.run()
    found = [f for f in issue_rules(pipeline) if f[1] == "income"]
    assert found and {f[:3] for f in found} == {
        ("feature_drift_RCA_above_threshold", "income", "psi")}
    assert all(share_in(frame, rule, city_b(frame)) == 1.0 for *_, rule in found)
    assert all(i.threshold == (0.0, 3.0) for i in pipeline.get_issues_output())
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.measure, aggregate.issues_found) == (psi, len(pipeline.get_issues_output()))
    messages = [r.getMessage() for r in caplog.records if r.name == pipeline.log.name]
    assert "RCA drift scan for feature income" in messages
    assert "Searching for segments above the threshold 3.0" in messages
    # Breakpoints for the continuous feature only.
    assert [m for m in messages if m.startswith("Calculated breakpoints for")] == [
        m for m in messages if m.startswith("Calculated breakpoints for income - [")]
    assert pipeline.store.tags == [
        "RCADriftSegmentsStep - find measures below or below a threshold"]


def test_each_measure_and_side_has_its_own_aggregate(pair):
    pipeline = feature_pipeline(pair, features=["income"], ignore_lower_threshold=False,
                                drift_measures=[psi, jensen_shannon])
    pipeline.run()
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.measure) for a in aggregates] == [
        ("feature_drift_RCA_below_threshold", psi), ("feature_drift_RCA_above_threshold", psi),
        ("feature_drift_RCA_below_threshold", jensen_shannon),
        ("feature_drift_RCA_above_threshold", jensen_shannon)]
    issues = pipeline.get_issues_output()
    for aggregate in aggregates:
        own = [i for i in issues if i.name == aggregate.name and i.measure is aggregate.measure]
        assert aggregate.issues_found == len(own)
    upper = aggregates[1]
    assert upper.issues_found > 0 and upper.threshold == (0.0, 3.0)


def test_segment_labels_are_shared_within_a_run(pair):
    pipeline = feature_pipeline(pair, features=["income", "age"],
                                drift_measures=[psi, jensen_shannon])
    pipeline.run()
    names = [s.name for s in pipeline.get_segments()]
    assert names == list(range(len(names)))
    rules = [s.business_rule for s in pipeline.get_segments()]
    assert len(set(rules)) == len(rules)
    everywhere = [s for s in pipeline.get_segments() if s.business_rule == "all"]
    assert everywhere[0].tags == {"psi", "jensen_shannon"}
    pipeline.run()
    assert [s.name for s in pipeline.get_segments()] == names


def test_target_drift_with_differently_named_targets():
    base, comparison = target_drifted()
    renamed = comparison.rename(columns={"y": "label"})
    pipeline = IdentifyTargetDriftIssuesRCA(
        base_dataset=simple(base), comparison_dataset=simple(renamed, label="label"),
        drift_measures=[psi, jensen_shannon], threshold_lower=0.0, threshold_upper=0.2,
        threshold_lookup={"psi": (0.0, 1.0)}, ignore_lower_threshold=True,
        ignore_upper_threshold=False)
    pipeline.run()
    found = issue_rules(pipeline)
    assert found and all(name == "target_drift_RCA_above_threshold" and feature == "y"
                         for name, feature, _, _ in found)
    assert all(share_in(base, rule, planted(base)) > 0.9 for *_, rule in found)
    # A rule is recorded only by the first search that meets it; both aggregates list the target.
    psi_count, js_count = (a.total_issues_tested for a in pipeline.get_aggregate_issues())
    assert psi_count == len(pipeline.get_segments()) and js_count == 0
    assert all(a.features == {"y"} for a in pipeline.get_aggregate_issues())
    assert pipeline.store.tags == [
        "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."]


def test_other_back_end_grows_trees_over_the_datasets(pair, monkeypatch):
    monkeypatch.setattr(SimplePandasDataset, "data_backend",
                        property(lambda self: DataBackend.SPARK))
    grown = record_constructions(monkeypatch, TamrixDriftDecisionTreeDataset)
    pipeline = feature_pipeline(pair, features=["income"], max_tree_depth=3)
    pipeline.run()
    (config,) = grown
    assert config["base_dataset"] is pair[1] and config["comparison_dataset"] is pair[2]
    assert "continuous" not in config and config["max_tree_depth"] == 3
    assert not config["is_categorical"] and len(config["breakpoints"]) > 2
    found = issue_rules(pipeline)
    assert found and all(share_in(pair[0], rule, city_b(pair[0])) == 1.0 for *_, rule in found)


def test_further_keywords_reach_the_trees_and_the_framework(pair):
    pipeline = feature_pipeline(pair, features=["income"], name="mine", max_tree_depth=3,
                                number_of_bins=4)
    assert pipeline.name == "mine"
    assert pipeline.steps[0].max_tree_depth == 3 and pipeline.steps[0].kwargs == {
        "name": "mine", "number_of_bins": 4}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'ignore_upper'"):
        feature_pipeline(pair, ignore_upper=True)
    clashing = feature_pipeline(pair, features=["income"], threshold=0.1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'threshold'"):
        clashing.run()


@pytest.mark.parametrize("rows, size", [(1000, 20), (1001, 21), (49, 1), (0, 0)])
def test_derived_minimum_segment_size(rows, size):
    dataset = SimpleNamespace(number_of_samples=rows, feature_names=["a"])
    for cls in (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA):
        pipeline = cls(base_dataset=dataset, comparison_dataset=dataset)
        assert pipeline.min_segment_size == size and pipeline.steps[0].group_threshold == size
    assert IdentifyFeatureDriftIssuesRCA(base_dataset=dataset, comparison_dataset=dataset,
                                         min_segment_size=0).min_segment_size == 0


@pytest.mark.parametrize("cls, kwargs, error, message", [
    (IdentifyFeatureDriftIssuesRCA, dict(), AttributeError, "number_of_samples"),
    (IdentifyTargetDriftIssuesRCA, dict(min_segment_size=3, ignore_lower_threshold=True,
                                         ignore_upper_threshold=True),
     ValueError, "A RCATargetDriftSegmentsStep object needs base and comparison dataset object "
                 "to read data from."),
    (IdentifyFeatureDriftIssuesRCA, dict(base_dataset="d", comparison_dataset="d",
                                         min_segment_size=3, ignore_lower_threshold=True,
                                         ignore_upper_threshold=True),
     ValueError, "Both thresholds cannot be ignored."),
    (IdentifyTargetDriftIssuesRCA, dict(base_dataset="d", comparison_dataset="d",
                                        min_segment_size=3, parent_pipeline=None),
     TypeError, "multiple values for keyword argument 'parent_pipeline'"),
], ids=["no-dataset", "dataset-first", "both-ignored", "repeated"])
def test_refusals(cls, kwargs, error, message):
    with pytest.raises(error, match=message):
        cls(**kwargs)


def test_stores():
    dataset = SimpleNamespace(number_of_samples=10, feature_names=["a"])
    parent = IdentifyTargetDriftIssuesRCA(base_dataset=dataset, comparison_dataset=dataset)
    parent.store.seen = 1
    child = IdentifyFeatureDriftIssuesRCA(pipeline=parent, base_dataset=dataset,
                                          comparison_dataset=dataset)
    child.store.own = 2
    assert child.store.seen == 1 and not hasattr(parent.store, "own")
    given = Store()
    assert IdentifyFeatureDriftIssuesRCA(pipeline=parent, store=given, base_dataset=dataset,
                                         comparison_dataset=dataset).store is given
    assert not hasattr(given, "seen")


def test_calculate_breakpoints(pair):
    _, base, comparison = pair
    ours = module.calculate_breakpoints(base, comparison, "income")
    np.testing.assert_array_equal(ours, calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=comparison, feature_name="income"))
    assert ours[0] == min(base.feature_min("income"), comparison.feature_min("income"))
    frame = pair[0].assign(income=7.5)
    constant = simple(frame)
    np.testing.assert_array_equal(module.calculate_breakpoints(constant, constant, "income"),
                                  [7.5, 7.5])


def test_pipelines_pickle_by_reference(pair):
    pipeline = feature_pipeline(pair, features=["income"])
    again = pickle.loads(pickle.dumps(pipeline))
    assert type(again.steps[0]) is module.RCAFeatureDriftSegmentsStep
    assert again.steps[0].measures_list[0] is psi
