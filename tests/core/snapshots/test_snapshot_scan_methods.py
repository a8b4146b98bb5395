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


def test_accuracy_through_the_snapshot_refuses_unknown_keywords(snapshot, monkeypatch, raised):
    # No further keyword reaches the accuracy scan: a misspelt parameter is named at once.
    seen = []
    monkeypatch.setattr(AccuracyMetricScan, "scan", classmethod(
        lambda cls, **kwargs: seen.append(kwargs) or "tables"))
    with pytest.raises(TypeError, match=r"scan_accuracy_metrics\(\) got an unexpected keyword "
                                        r"argument 'metrics'\. It takes thresholds, .*metric_filter"):
        snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}, metrics=[len])
    with pytest.raises(TypeError, match="'colour', 'snapshot'"):
        snapshot.scan_accuracy_metrics(colour="red", snapshot="ignored")
    assert seen == [] and raised == []
    assert snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}) == "tables"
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


@pytest.mark.parametrize("call, message", [
    (lambda s: s.scan_missing_data(treshold=0.5),
     r"^Snapshot\.scan_missing_data\(\) got an unexpected keyword argument 'treshold'\. "
     r"It takes threshold, features\.$"),
    (lambda s: s.scan_sparsity(0.5, colour="red", size=2),
     r"^Snapshot\.scan_sparsity\(\) got unexpected keyword arguments 'colour', 'size'\. "
     r"It takes threshold\.$"),
], ids=["misspelt", "several"])
def test_scans_without_further_keywords_name_what_they_take(snapshot, raised, call, message):
    with pytest.raises(TypeError, match=message):
        call(snapshot)
    assert raised == []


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


@pytest.fixture
def shifted(snapshot):
    frame = pd.DataFrame({"fine": np.linspace(10, 20, 100) + 3, "mostly_missing": 1.0,
                          "some_missing": 2.0, "label": np.arange(100) % 2,
                          "pred": np.arange(100) % 2})
    comparison = SimpleDatasetBuilder.dataset(frame, label="label", prediction="pred", name="c")
    return snapshot.project.snapshots.create(name="shifted", dataset=snapshot.dataset,
                                             model=None, comparison_dataset=comparison)


@pytest.mark.parametrize("method, keyword", [
    ("scan_drift_metrics", "measures"),
    ("scan_target_drift_metrics", "measures"),
    ("scan_concept_drift_metrics", "number_of_bin"),
    ("scan_drift_metrics_rca", "measures"),
    ("scan_concept_drift_metrics_rca", "measures"),
], ids=lambda v: v)
def test_keywords_nothing_takes_are_refused_before_the_scan(shifted, raised, method, keyword):
    with pytest.raises(TypeError, match=rf"{method}\(\) got an unexpected keyword argument "
                                        rf"'{keyword}'\. It takes thresholds, "):
        getattr(shifted, method)(**{keyword: [len]})
    assert raised == []


def test_keywords_a_measure_takes_reach_it_and_are_stored_as_text(shifted, library_session):
    from tamrix_helmsy.core.measures import DRIFT_MEASURES, drift_measure

    seen = []

    def weighted_gap(expected_dist, new_dist, weights=None):
        seen.append(weights)
        return float(abs(np.mean(expected_dist) - np.mean(new_dist)))

    measure = drift_measure(weighted_gap)
    try:
        weights = np.array([0.5, 0.5])  # JSON cannot hold an array: it is stored as its text
        shifted.scan_drift_metrics(drift_measures=["weighted_gap", "psi"], features=["fine"],
                                   weights=weights, number_of_bins=5)
        assert len(seen) == 1 and seen[0] is weights
        with pytest.raises(TypeError, match="which take weights, number_of_bins, bucket_type"):
            shifted.scan_drift_metrics(drift_measures=["weighted_gap"], wieghts=weights)
    finally:
        DRIFT_MEASURES.remove(measure)
    stored = library_session.query(ScanRecord).all()[-1]
    assert stored.config.config["scan_drift_metrics"]["extras"]["weights"] == str(weights)
    assert stored.status == ScanStatus.COMPLETED


def test_a_users_measure_with_a_catch_all_takes_any_keyword(shifted):
    from tamrix_helmsy.core.measures import DRIFT_MEASURES

    seen = []

    from tamrix_helmsy.core.measures.drift_measures import DriftMeasure

    def anything(expected_dist, new_dist, **options):
        seen.append(options)
        return DriftMeasure("anything", 0.0)

    DRIFT_MEASURES.append(anything)  # a plain callable in the registry gets every keyword
    try:
        shifted.scan_drift_metrics(drift_measures=["anything"], features=["fine"], colour="red")
    finally:
        DRIFT_MEASURES.remove(anything)
    assert seen[0]["colour"] == "red"


def test_a_wrong_argument_shows_the_cpp_declarations_in_the_traceback(snapshot, caplog):
    import logging
    import os
    import traceback

    with pytest.raises(Exception) as caught:
        snapshot.scan_missing_data(threshold="high")
    library = [f for f in traceback.extract_tb(caught.value.__traceback__)
               if f.filename != __file__]
    assert library and all(f.filename.startswith("src/tamrix_helmsy/") and
                           f.filename.endswith(".cpp") for f in library)
    assert {"scan_missing_data", "validate_arguments"} <= {f.name for f in library}
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
    for frame in library:
        path = os.path.join(root, frame.filename)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                assert frame.lineno <= len(f.readlines())
    # Log records of a scan name the scan's C++ file and line.
    with caplog.at_level(logging.INFO, logger="scan_missing_data"):
        snapshot.scan_missing_data()
    (record, *_) = [r for r in caplog.records if r.name == "scan_missing_data"]
    assert record.pathname == "src/tamrix_helmsy/core/snapshots/snapshot_scans/missing_data_scans.cpp"
    assert record.lineno > 1


def test_scan_methods_explain_their_parameters_and_tables():
    for name, method in vars(Snapshot).items():
        if not (name.startswith("scan_") or name.endswith("_scan")) or not callable(method):
            continue
        doc = method.__doc__
        assert "Parameters\n----------" in doc and "Returns\n-------\nsegments" in doc, name
        for parameter in list(inspect.signature(method).parameters)[1:]:
            assert f"\n{parameter} :" in doc or f"\n**{parameter}" in doc, (name, parameter)
