"""The distribution-change scan: p-values of the continuous features tested against 0.05."""

import logging
import re

import pytest

from tamrix_helmsy.core.metrics.distribution_change import DISTRIBUTION_CHANGE_METRICS_REGISTRY
from tamrix_helmsy.core.snapshots.snapshot_scans import DistributionChangeMetricScan as Scan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

pytestmark = pytest.mark.filterwarnings("ignore:p-value (capped|floored)")
MISSING = ("Unable to scan for distribution change issues on this snapshot as it missing "
           "datasets to run on.")
TESTS = ["anderson_darling", "kolmogorov_smirnov"]


def test_a_changed_feature_reads_below_threshold(credit_pair, caplog, snapshot_of):
    with caplog.at_level(logging.DEBUG, logger="scan_distribution_change_metrics"):
        result = Scan.execute(snapshot=snapshot_of(*credit_pair), features=None)
    assert [(i.name, i.feature, i.threshold) for i in result.issues] == [
        (f"{t}_below_threshold", "income", (0.05, 1.0)) for t in TESTS]
    assert all(i.metric_value < 0.05 for i in result.issues)
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [
        (f"{t}_below_threshold", 4, 1) for t in TESTS]
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert re.match(r"Calculated drift measure 'anderson_darling' for \w+ - {'anderson_darling'",
                    debug[0])
    assert "kolmogorov_smirnov" not in debug[0] and "kolmogorov_smirnov" in debug[1]
    # Through the snapshot's defaults (lower side tested, upper ignored) the same holds.
    same = Scan.execute(snapshot=snapshot_of(*credit_pair), features=["age", "income"],
                        ignore_lower_threshold=False, ignore_upper_threshold=True)
    assert [i.feature for i in same.issues] == ["income", "income"]


def test_unchanged_data_passes(credit_pair, snapshot_of):
    base, _ = credit_pair
    result = Scan.execute(snapshot=snapshot_of(base, base), features=None)
    assert result.issues == [] and len(result.aggregate_issues) == 2


@pytest.mark.parametrize("datasets", [("x", None), (None, "x")], ids=["no-comparison", "no-base"])
def test_missing_datasets(datasets, snapshot_of):
    with pytest.raises(ValueError, match=f"^{MISSING}$"):
        Scan.execute(snapshot=snapshot_of(*datasets), features=None)


def test_class_surface():
    assert Scan.get_scan_type() is SnapshotScanType.DISTRIBUTION_CHANGE
    assert Scan.get_scan_name() == "scan_distribution_change_metrics"
    assert Scan.get_scan_parameters() == {
        "thresholds": {t: (0.05, 1.0) for t in TESTS}, "ignore_lower_threshold": False,
        "ignore_upper_threshold": True, "metric_filter": TESTS, "positive_outcome_label": 1,
        "negative_outcome_label": 0}
    record = type("R", (), {"value": 0.01})()
    result = Scan.test_metrics(metrics_list=list(DISTRIBUTION_CHANGE_METRICS_REGISTRY),
                               calulated_metrics={"f": {"kolmogorov_smirnov": record}})
    assert [(i.name, i.threshold) for i in result.issues] == [
        ("kolmogorov_smirnov_below_threshold", (0.05, 1.0))]


def test_unknown_metric_names_are_refused(credit_pair, snapshot_of):
    with pytest.raises(ValueError, match=r"Unknown metric name\(s\) in metric_filter: 'ks'"):
        Scan.execute(snapshot=snapshot_of(*credit_pair), features=None, metric_filter=["ks"])


def test_the_per_feature_scans_through_a_snapshot_are_stored(credit_pair):
    import tamrix_helmsy.core.projects as projects

    base, changed = credit_pair
    snap = projects.open("per feature").snapshots.create(name="credit", dataset=base, model=None,
                                                         comparison_dataset=changed)
    _, issues, _ = snap.scan_categorical_data_metrics(thresholds={"missing_categories": (0, 0)})
    assert issues["feature"].tolist() == ["region", "purpose"]
    _, issues, _ = snap.scan_distribution_change()
    assert issues["name"].tolist() == [f"{t}_below_threshold" for t in TESTS]
    assert set(issues["feature"]) == {"income"}
    _, _, aggregates = snap.scan_mixed_datatypes()
    assert aggregates["total_issues_tested"].tolist() == [len(list(base.features))] * 9
    stored = sorted(snap.get_all_scans(), key=lambda scan: scan.start_time)
    assert [s.type for s in stored] == ["DATA ISSUES", "DISTRIBUTION_CHANGE", "MIXED_DATATYPES"]
    assert [len(s.issues) for s in stored] == [2, 2, 0]
    assert [i.feature for i in stored[0].issues] == ["region", "purpose"]
    alone = projects.open("per feature").snapshots.create(name="alone", dataset=base, model=None)
    with pytest.raises(ValueError, match=f"^{MISSING}$"):
        alone.scan_distribution_change()
