"""The snapshot's scan methods: argument binding, the scan class they run, and what is stored."""

import inspect
import json

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.db.events import Events
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.snapshots.snapshot_scans import AccuracyMetricScan, MissingDataScan
from tamrix_helmsy.core.snapshots.snapshots import Snapshot

LATE_BOUND = {
    "scan_target_leakage": ("TargetLeakageScan", {"leakage_threshold": 0.9,
                                                  "binary_continuous_measure": "pointbiserial"}),
    "scan_demographic_leakage": ("DemographicLeakageScan", {"leakage_threshold": 0.9}),
    "scan_sparsity": ("SparsityScan", {"threshold": 0.9}),
    "scan_outliers": ("OutlierScan", {"threshold": 3.0, "features": None}),
    "unknown_missing_categories_scan": ("MissingUnknownFeatureCategoryScan", {"features": None}),
    "scan_duplicate_rows": ("DatasetDuplicateRowScan", {"features": None,
                                                        "issue_storage_limit": 10000}),
}


@pytest.fixture
def snapshot(library_session):
    rng = np.random.default_rng(3)
    n = 100
    frame = pd.DataFrame({
        "mostly_missing": np.where(np.arange(n) < 95, np.nan, 1.0),  # 0.95
        "some_missing": np.where(np.arange(n) < 70, 0.0, 2.0),  # 0.7, zeros count
        "fine": rng.normal(size=n) + 10,
        "label": np.arange(n) % 2,
        "pred": (np.arange(n) % 2) * (np.arange(n) % 3 != 0),  # a third of the ones missed
    })
    dataset = SimpleDatasetBuilder.dataset(frame, label="label", prediction="pred", name="d")
    project = projects.open("scans")
    return project.snapshots.create(name="snap", dataset=dataset, model=None)


def write_config(tmp_path, document):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(document))
    return path


def test_missing_data_through_the_snapshot_uses_its_own_default_and_section(snapshot, tmp_path,
                                                                          library_session):
    segments, issues, aggregates = snapshot.scan_missing_data()
    assert issues["feature"].tolist() == ["mostly_missing"]  # 0.7 is below the default 0.9
    assert aggregates["total_issues_tested"].tolist() == [4]

    path = write_config(tmp_path, {"scan_missing_data": {"threshold": 0.5}})
    with tamrix_config(path):
        assert snapshot.scan_missing_data()[1]["feature"].tolist() == [
            "mostly_missing", "some_missing"]
        assert snapshot.scan_missing_data(threshold=0.8)[1]["feature"].tolist() == [
            "mostly_missing"]

    stored = library_session.query(ScanRecord).all()
    assert len(stored) == 3 and all(s.status == ScanStatus.COMPLETED for s in stored)
    assert {s.type.name for s in stored} == {"MISSING DATA"}
    views = snapshot.get_all_scans()
    assert sorted(len(v.issues) for v in views) == [1, 1, 2]


def test_accuracy_through_the_snapshot_drops_unknown_keywords(snapshot, monkeypatch):
    seen = []
    monkeypatch.setattr(AccuracyMetricScan, "scan", classmethod(
        lambda cls, **kwargs: seen.append(kwargs) or "tables"))
    assert snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}, colour="red",
                                          snapshot="ignored") == "tables"
    assert seen == [{"snapshot": snapshot, "thresholds": {"accuracy": (0.9, 1.0)},
                     "ignore_lower_threshold": False, "ignore_upper_threshold": True,
                     "metric_filter": None, "positive_outcome_label": 1,
                     "negative_outcome_label": 0, "issue_storage_limit": 10000}]


def test_accuracy_scan_runs_and_is_stored(snapshot):
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(
        thresholds={"accuracy": (0.999, 1.0)}, metric_filter=["accuracy"])
    assert issues["name"].tolist() == ["accuracy_below_threshold"]
    (view,) = snapshot.get_all_scans()
    assert view.type == "ACCURACY METRICS" and view.issues[0].metric == "accuracy"
    assert view.issues[0].lower_threshold == 0.999


def test_positional_binding(snapshot, monkeypatch):
    seen = []
    monkeypatch.setattr(MissingDataScan, "scan", classmethod(
        lambda cls, **kwargs: seen.append(kwargs)))
    snapshot.scan_missing_data(0.3, ["fine"])
    assert seen == [{"snapshot": snapshot, "threshold": 0.3, "features": ["fine"]}]
    with pytest.raises(TypeError):
        snapshot.scan_missing_data(colour="red")


DRIFT_SCANS = ["scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"]


def test_drift_scans_run_and_are_stored(snapshot, library_session):
    frame = pd.DataFrame({"fine": np.linspace(10, 20, 100) + 3, "mostly_missing": 1.0,
                          "some_missing": 2.0, "label": np.arange(100) % 2,
                          "pred": np.arange(100) % 2})
    comparison = SimpleDatasetBuilder.dataset(frame, label="label", prediction="pred", name="c")
    shifted = snapshot.project.snapshots.create(name="shifted", dataset=snapshot.dataset,
                                                model=None, comparison_dataset=comparison)
    segments, issues, aggregates = shifted.scan_drift_metrics(features=["fine"],
                                                               thresholds={"psi": (0, 0.2)})
    assert ("fine", "psi") in [(i["feature"], i["measure"].__name__)
                               for _, i in issues.iterrows()]
    for method in DRIFT_SCANS[1:]:
        getattr(shifted, method)()
    stored = library_session.query(ScanRecord).all()
    assert [s.type.name for s in stored] == ["ACCURACY METRICS", "DRIFT METRICS", "DRIFT METRICS"]
    assert all(s.status == ScanStatus.COMPLETED for s in stored)
    (view,) = [v for v in shifted.get_all_scans() if v.type == "ACCURACY METRICS"]
    assert [i.measure for i in view.issues if i.feature == "fine"][0] == "psi"


@pytest.mark.parametrize("method", DRIFT_SCANS)
def test_drift_scans_need_a_comparison_dataset(snapshot, raised, method):
    message = "A concept drift scan" if "concept" in method else "A drift scan"
    with pytest.raises(ValueError, match=f"^{message} requires a snapshot with a dataset and a "
                                         "matching comparison dataset.$"):
        getattr(snapshot, method)()
    assert [e for e, _ in raised if e is Events.SCAN_STARTED] != []


@pytest.mark.parametrize("method", sorted(LATE_BOUND))
def test_late_bound_scans_get_the_snapshot_and_every_setting(snapshot, monkeypatch, method):
    import tamrix_helmsy.core.snapshots.snapshot_scans as scans

    name, expected = LATE_BOUND[method]
    seen = {}
    monkeypatch.setattr(getattr(scans, name), "scan",
                        classmethod(lambda cls, **kwargs: seen.update(kwargs) or "done"))
    assert getattr(snapshot, method)() == "done"
    assert seen.pop("snapshot") is snapshot
    assert expected.items() <= seen.items()


def test_binding_errors_come_first(snapshot, raised):
    with pytest.raises(TypeError, match="thresholds"):
        snapshot.scan_bias_metrics()
    with pytest.raises(TypeError, match="unexpected keyword"):
        snapshot.scan_sparsity(colour="red")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'snapshot'"):
        snapshot.scan_drift_metrics(snapshot=snapshot)
    assert raised == []


@pytest.mark.parametrize("method, defaults", [
    ("scan_missing_data", {"threshold": 0.9, "features": None}),
    ("scan_outliers", {"threshold": 3.0, "features": None}),
    ("scan_sparsity", {"threshold": 0.9}),
    ("scan_concept_drift_metrics", {"number_of_bins": 10, "ignore_lower_threshold": None}),
    ("scan_drift_metrics", {"ignore_lower_threshold": None, "ignore_upper_threshold": None}),
    ("scan_target_leakage", {"leakage_threshold": 0.9, "binary_continuous_measure":
                             "pointbiserial", "issue_storage_limit": 10000}),
    ("scan_distribution_change", {"ignore_lower_threshold": False,
                                  "ignore_upper_threshold": True}),
    ("scan_mixed_datatypes", {"ignore_lower_threshold": True, "ignore_upper_threshold": False}),
], ids=lambda x: x if isinstance(x, str) else "")
def test_snapshot_defaults(method, defaults):
    parameters = inspect.signature(getattr(Snapshot, method)).parameters
    assert {k: parameters[k].default for k in defaults} == defaults
