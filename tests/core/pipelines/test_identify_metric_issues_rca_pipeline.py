"""Root-cause pipelines of accuracy and bias metric issues: the planted weak segment is found,
over feature tables and over the dataset itself; settings, sides, labels and refusals."""

import logging
import pickle
from types import SimpleNamespace

import pytest

from rca_samples import (BIAS, PlantedModel, bias_dataset, biased, low_accuracy,
                         names_planted_region, record_constructions, simple)
from tamrix_helmsy.core.algorithms import TamrixMetricDecisionTreeDataset as tree
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.pipelines import (IdentifyAccuracyMetricIssuesRCA,
                                          IdentifyBiasMetricIssuesRCA, Pipeline)
from tamrix_helmsy.core.pipelines import identify_metric_issues_rca_pipeline as module
from tamrix_helmsy.core.store import Store


# Segments mixing planted and other rows stay above 0.2.
LOOKUP = {"accuracy": (0.2, 1.0)}


@pytest.fixture(scope="module")
def weak():
    return simple(low_accuracy(), prediction="p")


def rules(pipeline):
    return {s.name: s.business_rule for s in pipeline.get_segments()}


def found_rules(pipeline, name):
    segments = rules(pipeline)
    return [segments[i.segment] for i in pipeline.get_issues_output() if i.name == name]


def test_planted_weak_segment_is_found(weak, caplog):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak, metric_filter=["accuracy"],
                                               threshold_lookup=LOOKUP)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    found = found_rules(pipeline, "accuracy_RCA_below_threshold")
    assert found and all(names_planted_region(rule) for rule in found)
    assert all(i.metric_value == 0.0 and i.threshold == (0.2, 1.0)
               for i in pipeline.get_issues_output())
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.issues_found, aggregate.threshold) == (
        "accuracy_RCA_below_threshold", len(found), (0.2, 1.0))
    assert aggregate.total_issues_tested == len(pipeline.get_segments())
    # Segment names are 0, 1, 2, ... in order of discovery; every segment bears the metric.
    assert [s.name for s in pipeline.get_segments()] == list(range(len(pipeline.get_segments())))
    assert all(s.tags == {"accuracy"} for s in pipeline.get_segments())
    messages = [r.getMessage() for r in caplog.records if r.name == pipeline.log.name]
    assert messages[1:3] == ["Metric = accuracy", "Searching for segments below the threshold 0.2"]
    assert pipeline.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]


def test_defaults_search_every_accuracy_metric_below(weak):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak)
    assert pipeline.name.startswith("AccuracyMetricsIssuePipeline") and len(pipeline.name) == 32
    assert pipeline.min_segment_size == 60.0 and isinstance(pipeline.min_segment_size, float)
    (step,) = pipeline.steps
    assert type(step) is module.AccuracyMetricsSegmentsStep
    assert (step.group_threshold, step.ignore_lower, step.ignore_upper, step.max_tree_depth,
            step.use_metric_diff) == (60.0, False, True, 5, False)
    pipeline.run()
    assert [a.name for a in pipeline.get_aggregate_issues()] == [
        "accuracy_RCA_below_threshold", "true_pos_rate_RCA_below_threshold",
        "true_neg_rate_RCA_below_threshold"]


def test_both_sides_and_a_threshold_lookup(weak, caplog):
    pipeline = IdentifyAccuracyMetricIssuesRCA(
        dataset=weak, ignore_upper_threshold=False, metric_filter=["accuracy", "true_pos_rate"],
        threshold_lookup={"accuracy": (0.2, 0.9), "unknown": (0, 0)})
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert [(a.name, a.threshold) for a in pipeline.get_aggregate_issues()] == [
        ("accuracy_RCA_below_threshold", (0.2, 0.9)), ("accuracy_RCA_above_threshold", (0.2, 0.9)),
        ("true_pos_rate_RCA_below_threshold", (0.5, 1.0)),
        ("true_pos_rate_RCA_above_threshold", (0.5, 1.0))]
    searches = [r.getMessage() for r in caplog.records
                if r.getMessage().startswith("Searching for segments")]
    assert searches == ["Searching for segments below the threshold 0.2",
                        "Searching for segments above the threshold 0.9",
                        "Searching for segments below the threshold 0.5",
                        "Searching for segments above the threshold 1.0"]
    above = found_rules(pipeline, "accuracy_RCA_above_threshold")
    assert above and all(not names_planted_region(rule) for rule in above)


def test_an_empty_filter_only_tags(weak, caplog):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak, metric_filter=[])
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert (pipeline.get_segments(), pipeline.get_aggregate_issues()) == ([], [])
    assert not [r for r in caplog.records if "Metric =" in r.getMessage()]


def test_other_back_end_grows_trees_over_the_dataset(weak, monkeypatch):
    monkeypatch.setattr(SimplePandasDataset, "data_backend",
                        property(lambda self: DataBackend.SPARK))
    grown = record_constructions(monkeypatch, tree)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak, model=PlantedModel(),
                                               metric_filter=["accuracy"],
                                               threshold_lookup=LOOKUP)
    pipeline.run()
    (config,) = grown
    assert config["x"] is weak and config["max_depth"] == -1
    assert config["bias_params"] is None and "categorical" not in config
    found = found_rules(pipeline, "accuracy_RCA_below_threshold")
    assert found and all(names_planted_region(rule) for rule in found)


def test_bias_pipeline_finds_the_favoured_segment():
    dataset = bias_dataset(biased())
    pipeline = IdentifyBiasMetricIssuesRCA(dataset=dataset, bias_params=BiasParams(**BIAS),
                                           ignore_lower_threshold=True,
                                           ignore_upper_threshold=False,
                                           metric_filter=["demographic_parity"],
                                           threshold_lookup={"demographic_parity": (-0.8, 0.8)})
    assert pipeline.name.startswith("BiasMetricsIssuePipeline")
    assert pipeline.steps[0].use_metric_diff is True
    pipeline.run()
    found = found_rules(pipeline, "demographic_parity_RCA_above_threshold")
    assert found and all(names_planted_region(rule) for rule in found)


@pytest.mark.parametrize("rows, size", [(49, 1.0), (50, 1.0), (51, 2.0), (500, 10.0),
                                        (501, 11.0), (0, 0.0)])
def test_derived_minimum_segment_size(rows, size):
    dataset = SimpleNamespace(number_of_validation_samples=rows)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset)
    assert pipeline.min_segment_size == size and pipeline.steps[0].group_threshold == size


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(), AttributeError, "number_of_validation_samples"),
    (dict(min_segment_size=5), ValueError,
     "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    (dict(min_segment_size=5, ignore_lower_threshold=True), ValueError,
     "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    (dict(dataset=SimpleNamespace(number_of_validation_samples=9),
          ignore_lower_threshold=True), ValueError, "Both thresholds cannot be ignored."),
    (dict(dataset=SimpleNamespace(number_of_validation_samples=9), steps=[]), TypeError,
     "multiple values for keyword argument 'steps'"),
], ids=["no-dataset", "no-dataset-sized", "no-dataset-first", "both-ignored", "repeated"])
def test_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        IdentifyAccuracyMetricIssuesRCA(**kwargs)


def test_bias_step_names_itself():
    with pytest.raises(ValueError, match="A BiasMetricsSegmentsStep object"):
        IdentifyBiasMetricIssuesRCA(min_segment_size=1)


def test_store_parent_and_further_keywords():
    dataset = SimpleNamespace(number_of_validation_samples=9)
    parent = Pipeline(steps=[object()])
    parent.store.shared = "from parent"
    child = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, dataset=dataset, name="child",
                                            issue_storage_limit=3, misspelt=1)
    assert child.store.shared == "from parent" and child.parent_id == parent.id
    assert (child.store.dataset, child.store.bias_params, child.store.model) == (
        dataset, None, None)
    assert (child.name, child.issue_storage_limit) == ("child", 3)
    given = Store(parent_store=Store())
    given.model = "old"
    own = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, store=given, dataset=dataset)
    assert own.store is given and given.model is None and not hasattr(given, "shared")


def test_issue_limit_bounds_the_issues_kept(weak):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak, issue_storage_limit=1,
                                               min_segment_size=2)
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 1
    assert sum(a.issues_found for a in pipeline.get_aggregate_issues()) > 1


def test_step_sees_the_registry_as_it_is_when_run(weak):
    step = module.AccuracyMetricsSegmentsStep(None, weak, min_segment_size=30)
    from tamrix_helmsy.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY

    assert step.metrics_list is ACCURACY_METRICS_REGISTRY


def test_classes_and_metrics_pickle_by_reference(weak):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=weak, metric_filter=["accuracy"])
    pipeline.run()
    again = pickle.loads(pickle.dumps(pipeline))
    assert type(again) is IdentifyAccuracyMetricIssuesRCA
    assert type(again.steps[0]) is module.AccuracyMetricsSegmentsStep
    assert [m.__name__ for m in again.steps[0].metrics_list] == [
        m.__name__ for m in pipeline.steps[0].metrics_list]
    metric = pipeline.steps[0].metrics_list[0]
    assert pickle.loads(pickle.dumps(metric)) is metric
    assert len(again.get_issues_output()) == len(pipeline.get_issues_output())
