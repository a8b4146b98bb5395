"""The embeddings drift scan pipeline: metric choice, forwarding of further keywords, and its
threshold test step."""
import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.pandas import PandasEmbeddingsDataset
from tamrix_helmsy.core.metrics.encodings import ENCODING_METRICS_REGISTRY, encoding_metric
from tamrix_helmsy.core.metrics.encodings.metrics import reset_metric_registry
from tamrix_helmsy.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from tamrix_helmsy.core.pipelines.embeddings_pipelines import (
    identify_embeddings_drift_issues_pipeline as module,
)

BOTH = "^Both the upper and lower threshold cannot be ignored.$"


def dataset(shift=0.0, item_col="item_id", seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(shift, 1, (60, 8)), columns=[f"d{k}" for k in range(8)])
    df.insert(0, item_col, range(60))
    return PandasEmbeddingsDataset(df, item_col=item_col)


@pytest.fixture(autouse=True)
def registry():
    yield
    reset_metric_registry()


def run(**kwargs):
    pipeline = EmbeddingsDriftScanPipeline(dataset=dataset(), comparison_dataset=dataset(0.5, seed=1),
                                           record_to_db=False, **kwargs)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("metric_filter, chosen", [
    (None, ["encoding_drift", "hypercube_iou"]),
    (["hypercube_iou", "encoding_drift", "hypercube_iou"], ["encoding_drift", "hypercube_iou"]),
    ([], []),
    (["nothing"], []),
], ids=["all", "registry-order", "empty", "unknown"])
def test_metric_choice(metric_filter, chosen, caplog):
    with caplog.at_level(logging.INFO):
        pipeline = run(metric_filter=metric_filter)
    assert list(pipeline.store.metrics) == chosen
    assert pipeline.store.tags == ["Scan encodings drift pipeline."]
    if not chosen:
        assert "Computed drift metrics for the encodings dataset {}" in caplog.messages
        assert pipeline.get_issues_summary().columns.tolist() == ["issue", "feature", "metric",
                                                                 "segment"]


def test_thresholds_reach_the_test_step_and_runs_repeat():
    pipeline = run(metric_thresholds={"encoding_drift": (0.0, 0.1), "hypercube_iou": (0.5, 1.0)},
                   ignore_upper_threshold=False)
    summary = pipeline.get_issues_summary()
    assert summary["issue"].tolist() == ["encoding_drift_above_threshold",
                                         "hypercube_iou_below_threshold"]
    steps = pipeline.steps
    pipeline.run()
    assert pipeline.steps is steps and pipeline.store.tags == ["Scan encodings drift pipeline."]
    assert steps[1].threshold_lookup["encoding_drift"] == (0.0, 0.1)
    assert steps[1].metrics_list is ENCODING_METRICS_REGISTRY


def test_a_metric_registered_later_is_computed_and_tested():
    pipeline = EmbeddingsDriftScanPipeline(dataset=dataset(item_col="film"),
                                           comparison_dataset=dataset(), record_to_db=False)
    pipeline.init_steps()

    @encoding_metric
    def index_name(base_embedding, comparison_embedding, index_feature, **_):
        return 0.1 if index_feature == "film" else 0.9

    pipeline.run()
    assert pipeline.store.metrics["index_name"] == 0.1
    assert "index_name_below_threshold" in pipeline.get_issues_summary()["issue"].tolist()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError, BOTH),
    (dict(store=None), TypeError, "store"),
    (dict(index_feature="x"), TypeError, "index_feature"),
    (dict(base_embedding=None), TypeError, "base_embedding"),
], ids=["both-ignored", "store", "step-argument", "metric-argument"])
def test_refused_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        run(**kwargs)


def test_bare_test_step():
    step = module.TestMetricIssue()
    assert (step.threshold_interval, step.threshold_lookup, step.metrics_list) == ((0.5, 1.0),
                                                                                  {}, [])
    assert (step.ignore_lower_threshold, step.ignore_upper_threshold) == (False, True)
    with pytest.raises(ValueError, match=BOTH):
        module.TestMetricIssue(ignore_lower_threshold=True, ignore_upper_threshold=True)
