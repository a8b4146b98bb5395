from types import SimpleNamespace

import pandas as pd
import pytest

from tamrix_helmsy.core.db import handlers
from tamrix_helmsy.core.db.events import EVENT_HANDLERS, Events, register_handler
from tamrix_helmsy.core.db.models import Metric, Scan, ScanStatus, Segment as SegmentRecord
from tamrix_helmsy.core.db.models import get_session
from tamrix_helmsy.core.issues import Issue, IssueAggregate, Segment
from tamrix_helmsy.core.snapshot_stage import SnapshotStage, SnapshotStatus
from tamrix_helmsy.core.snapshots.snapshot_scans import AbstractSnapshotScan
from tamrix_helmsy.core.snapshots.snapshot_scans import abstract_scan
from tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan import (
    DEFAULT_ISSUE_LIMIT,
    output_to_dataframe,
)
from tamrix_helmsy.core.snapshots.snapshot_scans.scan_results import ScanResult
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


def test_contract_surface():
    assert DEFAULT_ISSUE_LIMIT == 10000
    assert ScanResult._fields == ("segments", "issues", "aggregate_issues", "metrics")
    with pytest.raises(TypeError):
        ScanResult(segments=[], issues=[], aggregate_issues=[])
    assert AbstractSnapshotScan.__abstractmethods__ == {
        "execute", "get_scan_type", "get_scan_name", "get_description", "get_scan_parameters"}
    with pytest.raises(TypeError):
        AbstractSnapshotScan()


def make_result(metrics=None):
    young = Segment(name="young", business_rule="age < 30", mask=[True, False], tags={"age"})
    found = Issue(name="outlier", feature="age", segment="young", threshold=(0, 3), value=99)
    aggregate = IssueAggregate(name="outlier")
    aggregate.add_issue_found(found)
    return ScanResult(segments=[young], issues=[found], aggregate_issues=[aggregate],
                      metrics={"outliers": 1, "share": 0.5} if metrics is None else metrics)


class RecordingScan(AbstractSnapshotScan):
    """A minimal scan class: records the order of the contract's calls."""

    calls = []
    result = None
    failure = None

    @classmethod
    def execute(cls, *, snapshot, threshold=3.0, **ignored):
        cls.calls.append(("execute", snapshot.name, threshold, ignored))
        if cls.failure is not None:
            raise cls.failure
        return cls.result

    @classmethod
    def get_scan_type(cls):
        cls.calls.append("type")
        return SnapshotScanType.OUTLIER

    @classmethod
    def get_scan_name(cls):
        cls.calls.append("name")
        return "outlier_scan"

    @classmethod
    def get_description(cls):
        return "Outliers"

    @classmethod
    def get_scan_parameters(cls):
        return {}


@pytest.fixture
def scan_class():
    RecordingScan.calls = []
    RecordingScan.result = make_result()
    RecordingScan.failure = None
    seen = RecordingScan.calls

    def started(snapshot, scan_ref, kind):
        seen.append(("started", kind))

    def finished(snapshot, record, result, name):
        seen.append(("finished", record.name, name))

    register_handler(Events.SCAN_STARTED, started)
    register_handler(Events.SCAN_EXECUTION_FINISHED, finished)
    yield RecordingScan
    EVENT_HANDLERS[Events.SCAN_STARTED].discard(started)
    EVENT_HANDLERS[Events.SCAN_EXECUTION_FINISHED].discard(finished)


@pytest.fixture
def snapshot():
    """A stored snapshot, made the way a new snapshot is announced."""
    project = SimpleNamespace(id=None, name="p", _selection_criteria=None)
    handlers.store_created_project(project)
    dataset = SimpleNamespace(id="d", name="credit", overall_checksum="abc", target_name="y")
    snap = SimpleNamespace(id=None, name="first", pipeline_id=None, run_id=None, dataset=dataset,
                           comparison_dataset=None, model=None, project=project,
                           stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL,
                           significant_features=[], generate_data_profiles=False)
    handlers.store_created_snapshot(snap)
    return snap


def stored_scans():
    get_session().remove()
    return get_session().query(Scan).order_by(Scan.name).all()


def test_scan_runs_execute_between_the_events_and_stores_a_finished_scan(scan_class, snapshot):
    segments, issues, aggregates = scan_class.scan(snapshot=snapshot, threshold=2.5, limit=7)

    started = [c for c in scan_class.calls if c[0] == "started"]
    assert scan_class.calls.index("type") < scan_class.calls.index(started[0])
    assert scan_class.calls[-3:] == [("execute", "first", 2.5, {"limit": 7}), "name",
                                     ("finished", "Scan 1", "outlier_scan")]
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global",
                                      "number_of_samples", "total_number_of_samples",
                                      "raw_business_rule", "parent_segment_business_rule"]
    assert list(issues.columns) == ["name", "feature", "segment", "measure", "measure_value",
                                    "metric", "metric_value", "threshold", "value", "record",
                                    "error_overview", "impact_analysis", "recommended_actions",
                                    "potential_causes"]
    assert list(aggregates.columns) == ["name", "metric", "measure", "features", "segments",
                                        "total_issues_tested", "issues_found", "threshold"]
    assert issues.loc[0, "threshold"] == (0, 3) and issues.loc[0, "value"] == 99
    assert aggregates.loc[0, "features"] == {"age"}

    [scan] = stored_scans()
    assert scan.status == ScanStatus.COMPLETED and scan.end_time is not None
    assert scan.type.name == "OUTLIER" and scan.snapshot_id == snapshot.id
    assert [s.name for s in scan.segments] == ["young"]
    assert scan.issues[0].segment is scan.segments[0]
    assert scan.issuesaggregate[0].issues_found_count == 1
    assert {m.name: m.value for m in scan.metrics} == {"outliers": 1.0, "share": 0.5}


def test_two_scans_of_one_snapshot(scan_class, snapshot):
    scan_class.scan(snapshot=snapshot)
    scan_class.scan(snapshot=snapshot)
    assert [s.name for s in stored_scans()] == ["Scan 1", "Scan 2"]
    assert all(s.status == ScanStatus.COMPLETED for s in stored_scans())


def test_failing_execute_is_stored_as_failed_and_the_error_goes_on(scan_class, snapshot, raised):
    failure = RuntimeError("boom")
    scan_class.failure = failure
    with pytest.raises(RuntimeError, match="^boom$") as caught:
        scan_class.scan(snapshot=snapshot)
    assert caught.value is failure
    assert not any(c[0] == "finished" for c in scan_class.calls if isinstance(c, tuple))
    [(_, record, error, name)] = [args for event, args in raised if event is Events.SCAN_FAILED]
    assert error is failure and name == "outlier_scan" and isinstance(record, Scan)
    [scan] = stored_scans()
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None
    assert scan.log == "RuntimeError: boom"


def test_a_failure_that_cannot_be_recorded_keeps_the_scans_own_error(scan_class, snapshot,
                                                                    caplog):
    scan_class.failure = KeyError("lost")

    def unstorable(*args, **kwargs):
        raise OSError("disk full")

    EVENT_HANDLERS[Events.SCAN_FAILED].clear()
    register_handler(Events.SCAN_FAILED, unstorable)
    try:
        with pytest.raises(KeyError, match="lost"):
            scan_class.scan(snapshot=snapshot)
    finally:
        EVENT_HANDLERS[Events.SCAN_FAILED].discard(unstorable)
        handlers.register_db_handlers()
    assert "OSError: disk full" in caplog.text


class CheckingScan(RecordingScan):
    """Refuses a threshold above 10 before the scan is announced."""

    @classmethod
    def validate_arguments(cls, *, snapshot, threshold=3.0, **ignored):
        cls.calls.append(("validate", threshold))
        if threshold > 10:
            raise ValueError("threshold too high")


def test_a_refused_call_leaves_no_scan_record(scan_class, snapshot):
    CheckingScan.calls = scan_class.calls
    with pytest.raises(ValueError, match="threshold too high"):
        CheckingScan.scan(snapshot=snapshot, threshold=11)
    assert scan_class.calls == ["type", ("validate", 11)] and stored_scans() == []
    CheckingScan.scan(snapshot=snapshot, threshold=4, extra=1)
    assert scan_class.calls[2:5] == ["type", ("validate", 4), ("started", SnapshotScanType.OUTLIER)]
    assert [s.status for s in stored_scans()] == [ScanStatus.COMPLETED]


def test_unstorable_result_leaves_a_clean_database(scan_class, snapshot):
    scan_class.result = make_result(metrics={"outliers": "many"})
    with pytest.raises(ValueError, match="Metric outliers has unknown value: 'many'"):
        scan_class.scan(snapshot=snapshot)
    scan_class.result = make_result()
    scan_class.scan(snapshot=snapshot)  # the next scan commits the same session

    scans = stored_scans()
    assert [(s.name, s.status) for s in scans] == [("Scan 1", ScanStatus.STARTED),
                                                   ("Scan 2", ScanStatus.COMPLETED)]
    session = get_session()
    assert session.query(SegmentRecord).count() == 1
    assert session.query(Metric).count() == 2


def test_without_a_started_handler_execute_never_runs(scan_class, monkeypatch):
    monkeypatch.setattr(abstract_scan, "handle_event", lambda *args: None)
    with pytest.raises(KeyError, match="scan"):
        scan_class.scan(snapshot=SimpleNamespace(id="s", name="n"))
    assert scan_class.calls == ["type"]


def test_empty_result_gives_three_empty_frames_with_their_columns():
    """A user filters results by column: an empty table still has the record's columns."""
    import dataclasses

    from tamrix_helmsy.core.issues import Issue, IssueAggregate, Segment

    frames = output_to_dataframe(ScanResult(segments=[], issues=[], aggregate_issues=[],
                                            metrics={"m": 1.0}))
    assert len(frames) == 3
    for frame, record in zip(frames, (Segment, Issue, IssueAggregate)):
        assert isinstance(frame, pd.DataFrame) and len(frame) == 0
        assert list(frame.columns) == [f.name for f in dataclasses.fields(record)]
    assert frames[1][frames[1]["feature"] == "age"].empty
