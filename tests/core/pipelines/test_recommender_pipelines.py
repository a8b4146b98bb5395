"""The recommender accuracy scan pipeline: its constructor's checks, the metric step's choice of
metrics and the threshold test step's issues, aggregates and summary."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset
import tamrix_helmsy.core.pipelines as pipelines_package
from tamrix_helmsy.core.pipelines.recommender_pipelines import (
    RecommenderAccuracyMetricsScanPipeline as Pipeline,
)
from tamrix_helmsy.core.pipelines.recommender_pipelines import (
    identify_recommender_metric_issues_pipeline as module,
)

BOTH = "^Both the upper and lower threshold cannot be ignored.$"


@pytest.fixture
def dataset():
    rng = np.random.default_rng(0)
    n = 200
    scores = pd.DataFrame({"user_id": rng.integers(0, 20, n), "item_id": rng.integers(0, 10, n),
                           "recommendation_score": rng.choice([1.0, 3.0, 4.0, 5.0], n),
                           "engagement_score": rng.choice([1.0, 4.0, 5.0], n)})
    meta = pd.DataFrame({"item_id": range(10), "a": rng.random(10), "b": rng.random(10)})
    return PandasRecommenderDataset(scores, meta)


def test_constructor_checks(dataset):
    # reached through its own package only: the pipelines package does not re-export it
    assert "RecommenderAccuracyMetricsScanPipeline" not in pipelines_package.__all__
    with pytest.raises(ValueError, match=BOTH):
        Pipeline(None, metric_kwargs={"ignore_lower_threshold": True,
                                      "ignore_upper_threshold": True})
    with pytest.raises(ValueError, match="^A Pipeline object needs|RecommenderAccuracyMetrics"):
        Pipeline(None)

    class Mine(Pipeline):
        pass

    with pytest.raises(ValueError, match="^A Mine object needs a Dataset object to read data "
                                         "from.$"):
        Mine(None)
    # An absent lower flag counts as false: ignoring the upper side alone is accepted.
    pipeline = Pipeline(dataset, metric_kwargs={"ignore_upper_threshold": True}, index_col="u")
    assert pipeline.metric_kwargs == {"ignore_upper_threshold": True}
    assert "scan recommender accuracy metrics pipeline" in pipeline.store.tags
    assert pipeline.name.startswith("RecommenderAccuracyMetricsIssuePipeline")
    with pytest.raises(AttributeError, match="issues_summary"):
        pipeline.get_issues_summary()


def test_default_run_leaves_out_metrics_without_inputs(dataset, caplog):
    pipeline = Pipeline(dataset)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    metrics = pipeline.store.metrics
    assert list(metrics) == ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k",
                             "ndcg", "mae", "rmse", "coverage", "personalisation",
                             "intra_list_similarity"]
    # Metrics run together within the step share their sorted frames, with the same values.
    import tamrix_helmsy.core.metrics.recommender as rec
    args = dict(pred=dataset.recommendation_scores, label=dataset.engagement_scores,
                item_metadata=dataset.item_metadata, relevance_threshold=4.0)
    for name in ("map_at_k", "mar_at_k", "ndcg", "personalisation", "intra_list_similarity"):
        assert metrics[name] == getattr(rec, name)(**args).value, name
    left_out = [r.message for r in caplog.records if "Left out" in r.message]
    assert left_out == ["Left out the metrics whose inputs were not given: concept_drift, "
                        "prediction_drift, reconstruction_loss"]
    # Without item metadata the diversity metrics are left out too; given test frames the drift
    # metrics run.
    bare = PandasRecommenderDataset(dataset.recommendation_scores.join(
        dataset.engagement_scores["engagement_score"]), None)
    pred = dataset.recommendation_scores
    with_tests = Pipeline(bare, metric_kwargs={"pred_test": pred, "label_test": pred})
    with_tests.run()
    assert {"concept_drift", "prediction_drift", "reconstruction_loss"} <= set(
        with_tests.store.metrics)
    assert "personalisation" not in with_tests.store.metrics


def test_filter_threshold_and_issues(dataset):
    pipeline = Pipeline(dataset, metric_kwargs={
        "metric_filter": ["ndcg", "precision", "nothing"], "threshold_interval": (0.0, 1.0),
        "metric_thresholds": {"precision": (0.99, 1.0)}})
    pipeline.run()
    assert list(pipeline.store.metrics) == ["precision", "ndcg"]
    summary = pipeline.get_issues_summary()
    assert summary.to_dict("records") == [{"issue": "precision_below_threshold",
                                           "feature": None, "metric": "precision",
                                           "segment": ["all"]}]
    [issue] = pipeline.get_issues_output()
    assert (issue.name, issue.segment, issue.threshold) == (
        "precision_below_threshold", "all", (0.99, 1.0))
    assert issue.metric.__name__ == "precision"
    aggregates = {a.name: (a.total_issues_tested, a.issues_found)
                  for a in pipeline.get_aggregate_issues()}
    assert aggregates == {"precision_below_threshold": (1, 1), "precision_above_threshold": (1, 0),
                          "ndcg_below_threshold": (1, 0), "ndcg_above_threshold": (1, 0)}
    assert [s.name for s in pipeline.get_segments()] == ["all"]
    # A second run reuses the steps of the first.
    steps = pipeline.steps
    pipeline.run()
    assert pipeline.steps is steps


class _Store:
    def __init__(self, metrics):
        self.metrics = metrics


class _Pipeline:
    def __init__(self, metrics):
        self.store = _Store(metrics)
        self.issues, self.aggregates, self.segments = [], [], []

    def add_issue(self, issue):
        self.issues.append(issue)

    def add_aggregate_issue(self, aggregate):
        self.aggregates.append(aggregate)

    def add_segment(self, segment):
        self.segments.append(segment)
        return segment.name


def _named(name):
    def metric():
        pass
    metric.__name__ = name
    return metric


@pytest.mark.parametrize("settings,value,issue", [
    ({}, 0.5, None),
    ({}, 1.0, None),
    ({}, 0.49, "m_below_threshold"),
    ({}, 1.01, "m_above_threshold"),
    ({}, math.nan, None),
    ({"ignore_lower_threshold": True}, -5.0, None),
    ({"ignore_upper_threshold": True}, 7.0, None),
    ({"ignore_upper_threshold": True}, 0.1, "m_below_threshold"),
], ids=["lower-bound", "upper-bound", "below", "above", "nan", "lower-ignored", "upper-ignored",
        "upper-ignored-below"])
def test_threshold_step_decisions(settings, value, issue, caplog):
    step = module.TestMetricIssue(metrics_list=[_named("m")], unknown_key=1, **settings)
    pipeline = _Pipeline({"m": value})
    with caplog.at_level(logging.INFO):
        step.execute(logging.getLogger("t"), pipeline)
    assert [i.name for i in pipeline.issues] == ([issue] if issue else [])
    summary = pipeline.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert len(summary) == (1 if issue else 0)
    tested = [a for a in pipeline.aggregates]
    assert all(a.total_issues_tested == 1 for a in tested)
    assert pipeline.store.segment_business_rules == {"all": "all"}
    assert any(r.message.startswith("Min threshold = ") for r in caplog.records)
