"""The categorical-data scan, and the per-feature form of the threshold test it shares."""

import logging

import pandas as pd
import pytest

from tamrix_helmsy.core.metrics.categorical_data.metrics import (
    CATEGORICAL_DATA_METRICS_REGISTRY, categorical_data_metric, missing_categories,
    reset_metric_registry)
from tamrix_helmsy.core.snapshots.snapshot_scans import CategoricalDataMetricsScan as Scan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

MISSING = ("Unable to scan for categorical data issues on this snapshot as it missing datasets "
           "to run on.")


@pytest.fixture(autouse=True)
def registry():
    yield CATEGORICAL_DATA_METRICS_REGISTRY
    reset_metric_registry()


def test_default_scan_of_the_categorical_features(credit_pair, caplog, snapshot_of):
    with caplog.at_level(logging.DEBUG, logger="scan_categorical_data_metrics"):
        result = Scan.execute(snapshot=snapshot_of(*credit_pair), features=None)
    # One new category (region) passes the default (0.0, 1.0); two new purposes do not.
    assert [(i.name, i.feature, i.metric_value, i.threshold) for i in result.issues] == [
        ("missing_categories_above_threshold", "purpose", 2, (0.0, 1.0))]
    assert result.issues[0].metric is missing_categories and result.metrics == {}
    (aggregate,) = result.aggregate_issues
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found,
            aggregate.features) == ("missing_categories_above_threshold", 4, 1, {"purpose"})
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:2] == ["Starting scan execution.",
                            "Calculating categorical data metrics for dataset."]
    assert messages[2].startswith("Categorical data metric 'missing_categories' for ")
    assert messages[-2].startswith("Computed categorical data metrics for the dataset {")
    assert messages[-1] == "Completed scan execution." and len(messages) == 8
    strict = Scan.execute(snapshot=snapshot_of(*credit_pair), features=[],
                          thresholds={"missing_categories": (0, 0)})
    assert [(i.feature, i.metric_value) for i in strict.issues] == [("region", 1),
                                                                     ("purpose", 2)]


def test_features_held_by_both_datasets_only(credit_pair, snapshot_of):
    base, changed = credit_pair
    calculated = Scan.calculate_metrics(
        snapshot=snapshot_of(base, changed), features=["region", "nowhere", "approved", "region"],
        categorical_data_metric_functions=[missing_categories], log=logging.getLogger("t"))
    assert list(calculated) == ["region", "approved"]
    assert calculated["region"]["missing_categories"].value == 1
    empty = Scan.execute(snapshot=snapshot_of(base, changed), features=["region"],
                         metric_filter=[])
    assert empty.issues == [] and empty.aggregate_issues == []


@pytest.mark.parametrize("datasets", [(None, "x"), ("x", None), (None, None)],
                         ids=["no-base", "no-comparison", "neither"])
def test_missing_datasets(datasets, snapshot_of):
    with pytest.raises(ValueError, match=f"^{MISSING}$"):
        Scan.execute(snapshot=snapshot_of(*datasets), features=None)


def test_reset_keeps_the_builtin_metric_scanned(credit_pair, snapshot_of):
    categorical_data_metric(lambda dataset, comparison_dataset: 5)
    reset_metric_registry()
    result = Scan.execute(snapshot=snapshot_of(*credit_pair), features=["purpose"])
    assert [i.name for i in result.issues] == ["missing_categories_above_threshold"]


def test_class_surface(registry, snapshot_of):
    assert Scan.get_scan_type() is SnapshotScanType.DATA_ISSUES
    assert Scan.get_scan_name() == Scan.SCAN_NAME == "scan_categorical_data_metrics"
    assert Scan.get_description().startswith("Scan for categorical data issues.")
    assert Scan.get_scan_parameters() == {
        "thresholds": {"missing_categories": (0, 1)}, "ignore_lower_threshold": False,
        "ignore_upper_threshold": True, "metric_filter": ["missing_categories"],
        "features": None, "comparison_dataset": None}
    with pytest.raises(TypeError, match="features"):
        Scan.execute(snapshot=snapshot_of("x", "y"))


def test_per_feature_threshold_test():
    def metric(dataset, comparison_dataset):
        return 0

    records = {f: {"metric": type("R", (), {"value": v})()}
               for f, v in [("a", 3), ("b", 0.5), ("c", 2)]}
    result = Scan.test_metrics(metrics_list=[metric], calulated_metrics=records,
                               ignore_thresholds=(True, False))
    assert [(i.name, i.feature) for i in result.issues] == [("metric_above_threshold", "a"),
                                                            ("metric_above_threshold", "c")]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features,
            aggregate.segments) == (3, 2, {"a", "c"}, {"all"})
    assert result.segments[0].tags == {"metric"} and result.metrics == {}
    both = Scan.test_metrics(metrics_list=[metric], calulated_metrics=records,
                             ignore_thresholds=(True, True))
    assert both.issues == [] and both.aggregate_issues == []
    with pytest.raises(KeyError):
        Scan.test_metrics(metrics_list=[], calulated_metrics=records)


def test_issue_storage_limit(credit_pair, snapshot_of):
    result = Scan.execute(snapshot=snapshot_of(*credit_pair), features=None,
                          thresholds={"missing_categories": (0, 0)}, issue_storage_limit=0)
    assert result.issues == [] and result.aggregate_issues[0].issues_found == 2
