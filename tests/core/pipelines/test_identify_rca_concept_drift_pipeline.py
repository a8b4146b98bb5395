"""Root-cause pipeline of concept drift: the city whose target turned round is found, a text
target included; sides, aggregates, labels, further keywords and refusals."""

import logging
from types import SimpleNamespace

import pytest

from rca_samples import city_b, concept_drifted, record_constructions, share_in, simple
from tamrix_helmsy.core.algorithms import TamrixConceptDriftDecisionTree
from tamrix_helmsy.core.measures import CONCEPT_DRIFT_MEASURES
from tamrix_helmsy.core.pipelines import IdentifyConceptDriftIssuesRCA
from tamrix_helmsy.core.pipelines import identify_rca_concept_drift_pipeline as module

earth_mover_distance, jensen_shannon_distance, kl_divergence = CONCEPT_DRIFT_MEASURES


@pytest.fixture(scope="module")
def pair():
    base, comparison = concept_drifted()
    return base, simple(base), simple(comparison)


def make(pair, **kwargs):
    _, base, comparison = pair
    settings = dict(drift_measures=[jensen_shannon_distance], features=["income"],
                    threshold_lower=0.0, threshold_upper=0.5, ignore_lower_threshold=True,
                    ignore_upper_threshold=False)
    settings.update(kwargs)
    return IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                         **settings)


def issue_rules(pipeline):
    segments = {s.name: s.business_rule for s in pipeline.get_segments()}
    return [(i.feature, i.measure.__name__, segments[i.segment])
            for i in pipeline.get_issues_output()]


def test_turned_round_city_is_found_with_a_text_target(pair, caplog):
    frame, base, _ = pair
    assert base.target_categorical and base.target.dtype == object
    pipeline = make(pair)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    found = issue_rules(pipeline)
    assert found and all(f[:2] == ("income", "jensen_shannon_distance") for f in found)
    assert all(share_in(frame, rule, city_b(frame)) == 1.0 for *_, rule in found)
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.measure, aggregate.threshold, aggregate.issues_found) == (
        "concept_drift_RCA_above_threshold", jensen_shannon_distance, (0.0, 0.5), len(found))
    messages = [r.getMessage() for r in caplog.records if r.name == pipeline.log.name]
    assert messages[1:4] == ["RCA concept drift scan for feature income",
                             "Measure = jensen_shannon_distance",
                             "Searching for segments above the threshold 0.5"]
    assert pipeline.store.tags == [
        "RCAConceptDriftSegmentsStep - find measures below or below a threshold"]


def test_categorical_target_is_counted_as_classes(pair, monkeypatch):
    grown = record_constructions(monkeypatch, TamrixConceptDriftDecisionTree)
    _, base, _ = pair
    make(pair).run()
    (config,) = grown
    assert list(config["categorical"]) == [*base.categorical_features, "y"]
    assert "y" not in base.categorical_features
    assert config["target_feature"] == "y" and config["max_tree_depth"] == 5


def test_comparison_target_takes_the_base_target_name():
    base, comparison = concept_drifted(n=1500)
    renamed = simple(comparison.rename(columns={"y": "outcome"}), label="outcome")
    pipeline = IdentifyConceptDriftIssuesRCA(
        base_dataset=simple(base), comparison_dataset=renamed,
        drift_measures=[jensen_shannon_distance], features=["income"], threshold_upper=0.5,
        threshold_lower=0.0, ignore_lower_threshold=True, ignore_upper_threshold=False)
    pipeline.run()
    assert issue_rules(pipeline)


def test_both_sides_each_measure_has_two_aggregates(pair):
    pipeline = make(pair, ignore_lower_threshold=False,
                    drift_measures=[earth_mover_distance, jensen_shannon_distance],
                    features=["income", "age"])
    pipeline.run()
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.measure) for a in aggregates] == [
        ("concept_drift_RCA_below_threshold", earth_mover_distance),
        ("concept_drift_RCA_above_threshold", earth_mover_distance),
        ("concept_drift_RCA_below_threshold", jensen_shannon_distance),
        ("concept_drift_RCA_above_threshold", jensen_shannon_distance)]
    for aggregate in aggregates:
        own = [i for i in pipeline.get_issues_output()
               if i.name == aggregate.name and i.measure is aggregate.measure]
        assert aggregate.issues_found == len(own)
        assert aggregate.features <= {"income", "age"}
    names = [s.name for s in pipeline.get_segments()]
    assert names == list(range(len(names)))


def test_further_keywords(pair):
    pipeline = make(pair, issue_storage_limit=0, number_of_bins=4, max_depth=3)
    assert pipeline.issue_storage_limit == 0
    assert pipeline.steps[0].kwargs == {"number_of_bins": 4, "max_depth": 3}
    pipeline.run()
    assert pipeline.get_issues_output() == []
    assert pipeline.get_aggregate_issues()[0].issues_found > 0
    with pytest.raises(TypeError, match="multiple values for keyword argument 'drift_measures_list'"):
        make(pair, drift_measures_list=[])
    clashing = make(pair, measure=kl_divergence)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'measure'"):
        clashing.run()


def test_empty_features_only_tags(pair):
    pipeline = make(pair, features=[])
    pipeline.run()
    assert pipeline.get_segments() == [] and len(pipeline.store.tags) == 1


@pytest.mark.parametrize("rows, size", [(49, 1.0), (51, 2.0), (1000, 20.0), (1234, 25.0),
                                        (0, 0.0)])
def test_derived_minimum_segment_size(rows, size):
    dataset = SimpleNamespace(number_of_samples=rows, feature_names=["a"])
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=dataset, comparison_dataset=dataset)
    assert pipeline.min_segment_size == size and pipeline.steps[0].group_threshold == size
    assert isinstance(pipeline.min_segment_size, float)
    assert pipeline.steps[0].features == ["a"]
    assert pipeline.name.startswith("IdentifyConceptDriftPipeline")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(), AttributeError, "number_of_samples"),
    (dict(min_segment_size=2), ValueError,
     "A RCAConceptDriftSegmentsStep object needs base and comparison dataset object to read "
     "data from."),
    (dict(base_dataset="d", comparison_dataset="d", min_segment_size=2,
          ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError,
     "Both thresholds cannot be ignored."),
], ids=["no-dataset", "no-comparison", "both-ignored"])
def test_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        IdentifyConceptDriftIssuesRCA(**kwargs)
    assert module.RCAConceptDriftSegmentsStep.__name__ == "RCAConceptDriftSegmentsStep"
