"""A new user's road from NumPy arrays to stored scans, with a metric of their own."""
import numpy as np
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from tamrix_helmsy.core.metrics.custom_metrics import actual_values, prediction_values


def arrays(n=90, seed=1):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, n)
    prediction = np.where(rng.random(n) < 0.8, label, 1 - label)
    sex = rng.integers(0, 2, n)
    return np.column_stack([rng.normal(size=n), sex, label, prediction]).astype(float)


NAMES = ["income", "sex", "label", "prediction"]


def test_arrays_become_datasets_whose_snapshots_scan_and_store(library_session):
    from tamrix_helmsy.core.metrics.accuracy import (
        ACCURACY_METRICS_REGISTRY, accuracy_metric, reset_accuracy_metric_registry)

    x = arrays()
    params = BiasParams(protected="sex", privileged=[1.0], unprivileged=[0.0],
                        positive_outcome_label=1.0, negative_outcome_label=0.0)
    bias = BiasDatasetBuilder.from_split_nparrays(
        x[:50], x[50:70], x[70:], NAMES, target_feature="label",
        prediction_feature="prediction", protected_feature="sex").build()
    simple = SimpleDatasetBuilder.from_nparray(
        x, NAMES, target_feature="label", prediction_feature="prediction").build()

    @accuracy_metric
    @prediction_values("guesses")
    @actual_values("truths")
    def share_agreeing(guesses, truths):
        return float(np.mean(np.asarray(guesses) == np.asarray(truths)))

    assert share_agreeing.__name__ == "share_agreeing"
    try:
        assert share_agreeing in ACCURACY_METRICS_REGISTRY
        project = projects.open("arrays")
        accuracy = project.snapshots.create(name="simple", dataset=simple, model=None)
        segments, issues, aggregates = accuracy.scan_accuracy_metrics(
            thresholds={"share_agreeing": (0.95, 1.0)})
        assert issues["name"].tolist() == ["share_agreeing_below_threshold"]
        assert "share_agreeing_below_threshold" in aggregates["name"].tolist()
        (stored,) = accuracy.get_all_scans()
        assert [i.metric for i in stored.issues] == ["share_agreeing"]
    finally:
        reset_accuracy_metric_registry()
    fair = project.snapshots.create(name="bias", dataset=bias, model=None, bias_params=params)
    segments, issues, aggregates = fair.scan_bias_metrics(
        thresholds={"demographic_parity": (0.0, 1.0)})
    assert segments["name"].tolist() == ["all"] and len(aggregates) > 0
