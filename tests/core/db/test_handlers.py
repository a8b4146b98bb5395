import logging
import math
import sys
import threading
import types
from datetime import datetime, timedelta, timezone
from enum import Enum
from types import SimpleNamespace

import numpy as np
import pytest

import tamrix_helmsy.core.db  # noqa: F401  (registers the handlers)
from tamrix_helmsy.core.db import handlers
from tamrix_helmsy.core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler
from tamrix_helmsy.core.db.models import (
    Contributor,
    Data,
    DataConfig,
    Issue as IssueRecord,
    IssueAggregate as IssueAggregateRecord,
    Metric,
    Model,
    Project as ProjectRecord,
    Scan,
    ScanConfig,
    ScanStatus,
    ScanType,
    Segment as SegmentRecord,
    Snapshot as SnapshotRecord,
    User,
    get_session,
)
from tamrix_helmsy.core.issues import Issue, IssueAggregate, Segment
from tamrix_helmsy.core.snapshot_stage import SnapshotStage, SnapshotStatus
from tamrix_helmsy.core.snapshots.snapshot_scans.scan_results import ScanResult
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


# Stand-ins for the objects that raise the events -------------------------------------------


def make_project(name="credit risk", criteria="accuracy"):
    return SimpleNamespace(id=None, name=name, _selection_criteria=criteria, kpis={},
                           run_validated=False)


def make_dataset(name="credit", checksum="c0ffee", target="default", id_="ds-1"):
    return SimpleNamespace(id=id_, name=name, overall_checksum=checksum, target_name=target)


def make_snapshot(project, dataset, **fields):
    values = dict(id=None, name="first", pipeline_id=None, run_id=None, dataset=dataset,
                  comparison_dataset=None, model=None, project=project,
                  stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL,
                  significant_features=[], generate_data_profiles=False)
    values.update(fields)
    return SimpleNamespace(**values)


def segment(name, rule, tags=(), raw="", parent=None, samples=3):
    return Segment(name=name, business_rule=rule, mask="", tags=set(tags),
                   number_of_samples=samples, total_number_of_samples=10, raw_business_rule=raw,
                   parent_segment_business_rule=parent)


def accuracy(a, b):
    return 0.0


def issue(name="low accuracy", segment_name="all", **fields):
    values = dict(name=name, feature="age", segment=segment_name, threshold=(0.0, 1.0),
                  metric=accuracy, metric_value=0.4)
    values.update(fields)
    return Issue(**values)


@pytest.fixture
def session():
    return get_session()


@pytest.fixture
def created():
    """Records delivered with db-record-created, in order."""
    seen = []

    def spy(record):
        seen.append(record)

    register_handler(Events.DB_RECORD_CREATED, spy)
    yield seen
    EVENT_HANDLERS[Events.DB_RECORD_CREATED].discard(spy)


@pytest.fixture
def stored_snapshot(session):
    project = make_project()
    handlers.store_created_project(project)
    snapshot = make_snapshot(project, make_dataset())
    handlers.store_created_snapshot(snapshot)
    return snapshot


def fresh_session():
    """A new session of the same database, seeing only what was committed."""
    get_session().remove()
    return get_session()


# Record lookup and metric naming -----------------------------------------------------------


def test_module_surface_and_registration():
    assert handlers.__all__ == ["register_db_handlers"]
    assert handlers.log.name == "tamrix_helmsy.core.db.handlers"
    expected = {
        Events.PROJECT_CREATED: {handlers.store_created_project},
        Events.PROJECT_UPDATED: {handlers.store_updated_project},
        Events.PROJECT_KPIS_UPDATED: {handlers.store_updated_kpis},
        Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE: {handlers.validate_permissions_to_run_pipeline},
        Events.SNAPSHOT_CREATED: {handlers.store_created_snapshot, handlers.record_distributions,
                                  handlers.record_dataprofile},
        Events.SCAN_STARTED: {handlers.scan_started},
        Events.SCAN_FINISHED: {handlers.scan_finished},
        Events.SCAN_EXECUTION_FINISHED: {handlers.scan_execution_finished},
        Events.SCAN_FAILED: {handlers.scan_failed},
        Events.DATASET_CREATED: {handlers.store_created_dataset},
    }
    for _ in range(2):  # registering again adds nothing
        for event, wanted in expected.items():
            assert wanted <= set(EVENT_HANDLERS[event]), event
            assert len([h for h in EVENT_HANDLERS[event] if h.__module__ == handlers.__name__]) \
                == len(wanted)
        for event in (Events.DB_RECORD_CREATED, Events.SUMMARY_CREATED,
                      Events.DATA_PROFILE_CREATED):
            assert handlers.push_content_to_dashboard in EVENT_HANDLERS[event]
        handlers.register_db_handlers()
    assert handlers.push_content_to_dashboard(object()) is None


def test_get_or_create_and_get_record(session):
    first = ScanType(name="OUTLIER")
    session.add(first)
    session.add(Data(name=None, hash="h"))
    session.commit()

    assert handlers.get_or_create(session, ScanType, name="OUTLIER") is first
    assert handlers.get_record(session, ScanType, name="OUTLIER") is first
    assert handlers.get_record(session, ScanType, name="SPARSITY") is None
    new = handlers.get_or_create(session, ScanType, name="SPARSITY")
    again = handlers.get_or_create(session, ScanType, name="SPARSITY")
    assert new.name == "SPARSITY" and new is not again and new not in session
    assert handlers.get_or_create(session, Data, name=None).hash == "h"  # None matches null
    assert handlers.get_or_create(session, ScanType) is first  # the only row
    session.add(ScanType(name="x"))
    with pytest.raises(Exception):
        handlers.get_record(session, ScanType)


@pytest.mark.parametrize("metric, name", [(None, ""), ("", ""), ("accuracy", "accuracy"),
                                          (accuracy, "accuracy")],
                         ids=["none", "empty", "text", "function"])
def test_metric_name(metric, name):
    assert handlers.metric_name(metric) == name


def test_metric_name_without_name_attribute():
    import functools
    with pytest.raises(AttributeError):
        handlers.metric_name(functools.partial(accuracy, 1))


# Segment and metric records ----------------------------------------------------------------


@pytest.mark.parametrize("value, stored", [
    (0.75, (0.75, None, None)),
    (np.float64(0.5), (0.5, None, None)),
    (("privileged", 0.7, "unprivileged", 0.6), (None, 0.7, 0.6)),
    (1, (1.0, None, None)),              # integer counts are stored as numbers
    (np.int64(3), (3.0, None, None)),
], ids=["float", "numpy-float", "protected-tuple", "int", "numpy-int"])
def test_create_metric_record(value, stored):
    record = handlers.create_metric_record({"accuracy": value, "ignored": 0.1})
    assert record.name == "accuracy"
    assert (record.value, record.privileged, record.unprivileged) == stored
    assert type(record.value) in (float, np.float64, type(None))


def test_create_metric_record_keeps_nan():
    assert math.isnan(handlers.create_metric_record({"m": float("nan")}).value)


@pytest.mark.parametrize("value, shown", [
    (True, "True"), ("0.5", "'0.5'"), ([1.0, 2.0, 3.0, 4.0], "[1.0, 2.0, 3.0, 4.0]"),
    ((1.0, 2.0, 3.0), "(1.0, 2.0, 3.0)"), (None, "None"),
], ids=["bool", "text", "list", "short-tuple", "none"])
def test_create_metric_record_refuses(value, shown):
    with pytest.raises(ValueError) as info:
        handlers.create_metric_record({"accuracy": value})
    assert str(info.value) == f"Metric accuracy has unknown value: {shown} (expected float or tuple)"


def test_create_metric_record_empty():
    with pytest.raises(ValueError, match=r"^Empty Metric: \{\}$"):
        handlers.create_metric_record({})


@pytest.mark.parametrize("tags, metric_tag", [({"accuracy"}, ":accuracy:"), (set(), "::")],
                         ids=["one-tag", "no-tags"])
def test_create_segment_record(tags, metric_tag):
    record = handlers.create_segment_record(segment("young", "age < 30", tags, samples=4))
    assert (record.name, record.business_rule, record.volume, record.volume_percent_total,
            record.metric_tag) == ("young", "age < 30", 4, 0.4, metric_tag)
    assert record.parent is None and record.id is None


def test_create_segment_record_two_tags_and_odd_name():
    seg = Segment(name=7, business_rule="x", mask="", tags={"a", "b"})
    record = handlers.create_segment_record(seg)
    assert record.name == "7"
    assert record.metric_tag in (":a:b:", ":b:a:")
    with pytest.raises(TypeError):
        handlers.create_segment_record(Segment(name="n", business_rule="x", mask="", tags={1}))


# Issue and aggregate records ---------------------------------------------------------------


def test_create_issue_record_fields_and_segment_match():
    first, second = SegmentRecord(name="all"), SegmentRecord(name="all")
    numbered = SegmentRecord(name=5)
    record = handlers.create_issue_record([first, second], issue(value=0, record=0))
    assert record.segment is first
    assert (record.issue, record.feature, record.metric, record.metric_value, record.measure,
            record.lower_threshold, record.upper_threshold, record.value, record.record) == \
        ("low accuracy", "age", "accuracy", 0.4, "", 0.0, 1.0, "0", "0")
    assert handlers.create_issue_record([numbered], issue(segment_name="5")).segment is numbered
    orphan = handlers.create_issue_record([first], issue(segment_name="other", feature=None,
                                                         measure=accuracy))
    assert orphan.segment is None and orphan.feature == "" and orphan.measure == "accuracy"
    assert (orphan.value, orphan.record) == ("", "")


def test_create_issueaggregate_record():
    aggregate = IssueAggregate(name="drift", metric="psi", features={"a", "b"},
                               segments={"x", "y", "z"}, total_issues_tested=5, issues_found=2,
                               threshold=(0.1, 0.9))
    record = handlers.create_issueaggregate_record(aggregate)
    assert (record.issue_name, record.feature_count, record.segment_count,
            record.issues_tested_count, record.issues_found_count, record.metric, record.measure,
            record.lower_threshold, record.upper_threshold) == \
        ("drift", 2, 3, 5, 2, "psi", "", 0.1, 0.9)
    assert sorted(record.params) == ["a", "b"]


class StandInStore(dict):
    def get(self, name, default=None):
        return super().get(name, default)


def test_get_metric_from_pipeline():
    listed = [{"accuracy": 0.5}]
    pipeline = SimpleNamespace(name="p", store=StandInStore(computed_metrics={"p": listed}))
    assert handlers.get_metric_from_pipeline(None, "computed") == []
    assert handlers.get_metric_from_pipeline(pipeline, "computed") is listed
    assert handlers.get_metric_from_pipeline(pipeline, "diff") == []
    other = SimpleNamespace(name="q", store=pipeline.store)
    assert handlers.get_metric_from_pipeline(other, "computed") == []


# Scan lifecycle ----------------------------------------------------------------------------


def start(snapshot, kind=SnapshotScanType.OUTLIER):
    scan_ref = {}
    handlers.scan_started(snapshot, scan_ref, kind)
    return scan_ref["scan"]


def test_scan_started_numbers_scans_per_snapshot_and_reuses_types(session, created):
    one, two = SimpleNamespace(id="snap-1"), SimpleNamespace(id="snap-2")
    first = start(one)
    second = start(one, SnapshotScanType.OUTLIER)
    third = start(two, SnapshotScanType.MISSING_DATA)
    assert [first.name, second.name, third.name] == ["Scan 1", "Scan 2", "Scan 1"]
    assert first.status == ScanStatus.STARTED and first.end_time is None
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    assert abs(now - first.start_time) < timedelta(minutes=1)  # stored in UTC
    assert created == [first, second, third]
    rows = fresh_session().query(ScanType).order_by(ScanType.id).all()
    assert [row.name for row in rows] == ["OUTLIER", "MISSING DATA"]


def test_scan_execution_finished_stores_results_and_completes(stored_snapshot, created,
                                                              monkeypatch):
    monkeypatch.setattr(handlers, "get_function_config",
                        lambda: {"outlier_scan": {"threshold": 3}})
    record = start(stored_snapshot)
    young = segment("young", "age < 30", {"outlier"})
    result = ScanResult(segments=[young], issues=[issue(segment_name="young")],
                        aggregate_issues=[IssueAggregate(name="low accuracy",
                                                         features={"age"})],
                        metrics={"outliers": 4, "share": 0.25})
    handlers.scan_execution_finished(stored_snapshot, record, result, "outlier_scan")
    assert created[-1] is record

    stored = fresh_session().query(Scan).one()
    assert stored.status == ScanStatus.COMPLETED and stored.end_time is not None
    assert [s.name for s in stored.segments] == ["young"]
    assert all(s.parent is None for s in stored.segments)
    assert sorted((m.name, m.value) for m in stored.metrics) == [("outliers", 4.0),
                                                                 ("share", 0.25)]
    assert stored.issues[0].segment.name == "young"
    assert stored.issuesaggregate[0].params == ["age"]
    assert stored.config.config == {"outlier_scan": {"threshold": 3}}


def test_failed_finish_rolls_back_and_leaves_no_half_written_scan(stored_snapshot, created):
    record = start(stored_snapshot)
    result = ScanResult(segments=[segment("young", "age < 30")], issues=[], aggregate_issues=[],
                        metrics={"share": 0.5, "label": "bad"})
    with pytest.raises(ValueError, match="Metric label has unknown value: 'bad'"):
        handlers.scan_execution_finished(stored_snapshot, record, result)
    assert created[-1] is record  # only the start was announced

    # A later store on the same thread's session must not write the failed results.
    start(stored_snapshot)
    session = fresh_session()
    assert session.query(SegmentRecord).count() == 0
    assert session.query(Metric).count() == 0
    assert session.query(ScanConfig).count() == 0
    first = session.query(Scan).filter_by(name="Scan 1").one()
    assert first.status == ScanStatus.STARTED and first.end_time is None


@pytest.fixture
def pipeline_state(monkeypatch):
    """Stand-in for the pipeline framework's run states."""
    state = Enum("PipelineState", "IDLE RUNNING FAILED COMPLETE")
    module = types.ModuleType("tamrix_helmsy.core.pipelines.pipeline")
    module.PipelineState = state
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return state


class StandInPipeline:
    def __init__(self, name, state, segments=(), issues=(), aggregates=(), **store):
        self.name, self.state = name, state
        self.store = StandInStore(store)
        self._segments, self._issues, self._aggregates = list(segments), list(issues), \
            list(aggregates)

    def get_segments(self):
        return self._segments

    def get_issues_output(self):
        return self._issues

    def get_aggregate_issues(self):
        return self._aggregates


@pytest.mark.parametrize("states, status", [
    (["COMPLETE", "COMPLETE"], ScanStatus.COMPLETED),
    (["COMPLETE", "FAILED"], ScanStatus.FAILED),
    (["RUNNING"], ScanStatus.FAILED),
    (["IDLE", "COMPLETE"], ScanStatus.FAILED),
    ([], ScanStatus.COMPLETED),
], ids=["all-complete", "one-failed", "running", "never-ran", "no-pipelines"])
def test_scan_finished_status(stored_snapshot, pipeline_state, states, status):
    record = start(stored_snapshot)
    pipelines = [StandInPipeline(f"p{i}", pipeline_state[s]) for i, s in enumerate(states)]
    handlers.scan_finished(stored_snapshot, record, pipelines)
    stored = fresh_session().query(Scan).one()
    assert stored.status == status and stored.end_time is not None
    assert stored.config is not None and stored.config.config is None


@pytest.mark.parametrize("child_first", [False, True], ids=["parent-first", "child-first"])
def test_scan_finished_parents_metrics_and_issues(stored_snapshot, pipeline_state, monkeypatch,
                                                  child_first):
    monkeypatch.setattr(handlers, "get_config", lambda: {"whole": True})
    complete = pipeline_state.COMPLETE
    root = segment("all", "all", raw="all")
    child = segment("young", "age < 30", raw="age < 30", parent="all")
    orphan = segment("old", "age > 60", parent="age < 30")  # its parent is in another pipeline
    first_segments = [child, root] if child_first else [root, child]
    first = StandInPipeline("first", complete, first_segments, metrics={"m0": 0.1},
                            computed_metrics={"first": [{"m1": 0.2}]},
                            protected_metrics={"first": [{"m3": ("privileged", 0.7,
                                                                  "unprivileged", 0.6)}]},
                            diff_metrics={"first": [{"m2": 0.3}]})
    second = StandInPipeline("second", complete, [orphan],
                             issues=[issue(segment_name="young")],
                             aggregates=[IssueAggregate(name="low accuracy")],
                             metrics={"m4": 0.4})
    record = start(stored_snapshot)
    handlers.scan_finished(stored_snapshot, record, [first, second], None)

    assert [m.name for m in record.metrics] == ["m0", "m1", "m2", "m3", "m4"]
    by_name = {s.name: s for s in record.segments}
    assert by_name["young"].parent is by_name["all"]
    assert by_name["all"].parent is None and by_name["old"].parent is None
    assert record.issues[0].segment is by_name["young"]  # found among the first pipeline's
    stored = fresh_session().query(Scan).one()
    assert stored.config.config == {"whole": True}
    assert len(stored.segments) == 3 and len(stored.issuesaggregate) == 1
    assert stored.issues[0].segment.parent.name == "all"


def test_scan_finished_stores_every_kept_issue_once(stored_snapshot, pipeline_state):
    issues = [issue(segment_name="all", feature=f"f{i}", value=i, record=f"r{i}")
              for i in range(500)] + [issue(segment_name="nowhere")]
    pipeline = StandInPipeline("p", pipeline_state.COMPLETE, [segment("all", "all")],
                               issues=issues)
    record = start(stored_snapshot)
    handlers.scan_finished(stored_snapshot, record, [pipeline])
    scan_id = record.id
    rows = fresh_session().query(IssueRecord).all()
    assert len(rows) == 501 and len({row.id for row in rows}) == 501
    stored = {(row.feature, row.value, row.record): row for row in rows}
    assert stored[("f7", "7", "r7")].segment.name == "all"
    assert stored[("age", "", "")].segment is None  # names no segment of the scan
    assert {row.scan_id for row in rows} == {scan_id}


@pytest.fixture(params=["sqlite", "postgresql"])
def shared_library(request, fresh_library_session):
    """The test's own library database, written by several threads at once."""
    if request.param == "postgresql":
        fresh_library_session._dsn = request.getfixturevalue("postgres_database")


@pytest.mark.timeout(120)
def test_scans_finished_at_once_keep_their_own_rows(shared_library, pipeline_state):
    workers = 6
    project = make_project()
    handlers.store_created_project(project)
    snapshot = make_snapshot(project, make_dataset())
    handlers.store_created_snapshot(snapshot)
    scan_ids = [start(snapshot).id for _ in range(workers)]
    get_session().remove()
    barrier = threading.Barrier(workers)
    errors = []

    def finish(i):
        try:
            record = get_session().get(Scan, scan_ids[i])
            pipeline = StandInPipeline(
                f"p{i}", pipeline_state.COMPLETE,
                [segment("all", "all", raw="all"), segment(f"s{i}", f"x < {i}", parent="all")],
                issues=[issue(segment_name=f"s{i}", feature=f"w{i}", value=k) for k in range(300)],
                aggregates=[IssueAggregate(name=f"a{i}")], metrics={f"m{i}": float(i)})
            barrier.wait()
            handlers.scan_finished(snapshot, record, [pipeline])
        except Exception as error:  # reported below with the others
            errors.append(error)
        finally:
            get_session().remove()

    threads = [threading.Thread(target=finish, args=(i,)) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=100)
    assert errors == []
    session = fresh_session()
    for i, scan_id in enumerate(scan_ids):
        stored = session.get(Scan, scan_id)
        assert stored.status == ScanStatus.COMPLETED
        assert {row.feature for row in stored.issues} == {f"w{i}"} and len(stored.issues) == 300
        assert {row.segment.name for row in stored.issues} == {f"s{i}"}
        assert {row.segment.parent.business_rule for row in stored.issues} == {"all"}
        assert [m.name for m in stored.metrics] == [f"m{i}"]
        assert [a.issue_name for a in stored.issuesaggregate] == [f"a{i}"]
    assert session.query(IssueRecord).count() == workers * 300

@pytest.mark.parametrize("function_config, scan_function, expected", [
    (None, None, {"whole": 1}),
    ({"scan": {"a": 1}}, "scan", {"scan": {"a": 1}}),
    ({"scan": {"a": 1}}, None, {"whole": 1}),
    (None, "scan", {"whole": 1}),
], ids=["no-name", "recorded", "name-not-given", "nothing-recorded"])
def test_scan_config_choice(stored_snapshot, monkeypatch, function_config, scan_function,
                            expected):
    monkeypatch.setattr(handlers, "get_function_config", lambda: function_config)
    monkeypatch.setattr(handlers, "get_config", lambda: {"whole": 1})
    record = start(stored_snapshot)
    empty = ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={})
    handlers.scan_execution_finished(stored_snapshot, record, empty, scan_function)
    assert fresh_session().query(ScanConfig).one().config == expected


# Projects ----------------------------------------------------------------------------------


def test_project_created_updated_and_kpis(session, created):
    project = make_project()
    handlers.store_created_project(project)
    row = fresh_session().get(ProjectRecord, project.id)
    assert (row.name, row.selection_criteria, row.owner.username) == \
        ("credit risk", "accuracy", "demo")

    project.name, project._selection_criteria = "renamed", "bias"
    handlers.store_updated_project(project)
    row = fresh_session().get(ProjectRecord, project.id)
    assert (row.name, row.selection_criteria) == ("renamed", "bias")

    handlers.store_updated_kpis(project, {"accuracy": 0.9})
    assert created[-1].kpis == {"accuracy": 0.9}
    assert len(created) == 3
    assert fresh_session().get(ProjectRecord, project.id).name == "renamed"


@pytest.mark.parametrize("project_id", [None, "missing"], ids=["never-stored", "unknown-id"])
@pytest.mark.parametrize("call", [
    lambda p: handlers.store_updated_project(p),
    lambda p: handlers.store_updated_kpis(p, {}),
    lambda p: handlers.assign_final_pipeline(SimpleNamespace(project_id=p.id, id=1)),
], ids=["update", "kpis", "final-pipeline"])
def test_project_updates_need_a_stored_project(session, created, call, project_id):
    project = make_project()
    project.id = project_id
    with pytest.raises(ValueError, match="No project with id .* is stored in the library database"):
        call(project)
    assert created == []


def test_assign_final_pipeline(session, created):
    project = make_project()
    handlers.store_created_project(project)
    handlers.assign_final_pipeline(SimpleNamespace(project_id=project.id, id="pipe-1"))
    assert created[-1].final_pipeline_id == "pipe-1"


# Datasets and snapshots --------------------------------------------------------------------


@pytest.mark.parametrize("section, stored_label", [
    ({"name": "credit"}, "default"),
    ({"name": "credit", "label": None}, "default"),
    ({"name": "credit", "label": "churn"}, "churn"),
], ids=["no-label", "none-label", "label-kept"])
def test_store_created_dataset_labels_a_copy(session, monkeypatch, section, stored_label):
    live = {"dataset": section}
    before = {"dataset": dict(section)}
    monkeypatch.setattr(handlers, "get_config", lambda: live)
    handlers.store_created_dataset(make_dataset())
    config = fresh_session().query(DataConfig).one().config_details
    assert config["dataset"]["label"] == stored_label
    assert live == before  # the running configuration is untouched


@pytest.mark.parametrize("config", [None, {"dataset": "credit.csv"}], ids=["none", "not-a-dict"])
def test_store_created_dataset_without_label_section(session, monkeypatch, config):
    monkeypatch.setattr(handlers, "get_config", lambda: config)
    handlers.store_created_dataset(make_dataset())
    assert fresh_session().query(DataConfig).one().config_details == config


def test_store_created_dataset_reuses_data_by_name_and_checksum(session, created):
    nameless = make_dataset(name="", id_="ds-9")
    handlers.store_created_dataset(nameless)
    handlers.store_created_dataset(nameless)
    handlers.store_created_dataset(make_dataset(name="", id_="ds-9", checksum="other"))
    session = fresh_session()
    assert sorted((d.name, d.hash) for d in session.query(Data)) == \
        [("ds-9", "c0ffee"), ("ds-9", "other")]
    assert session.query(DataConfig).count() == 3
    assert len(created) == 3


def test_snapshots_share_data_and_store_their_fields(session, created):
    project = make_project()
    handlers.store_created_project(project)
    dataset = make_dataset()
    model = SimpleNamespace(NAME="RandomForest", model_label="rf-1")
    first = make_snapshot(project, dataset, comparison_dataset=make_dataset(), model=model,
                          significant_features=["age", "income"], pipeline_id="p", run_id="r")
    second = make_snapshot(project, dataset, name="second", model=model)
    third = make_snapshot(project, make_dataset(checksum="new"), name="third")
    for snapshot in (first, second, third):
        handlers.store_created_snapshot(snapshot)
        assert created[-1].id == snapshot.id is not None

    session = fresh_session()
    rows = {row.name: row for row in session.query(SnapshotRecord)}
    assert rows["first"].data is rows["first"].comparison_data is rows["second"].data
    assert rows["third"].data is not rows["first"].data
    assert rows["first"].model is rows["second"].model
    assert (rows["first"].model.architecture, rows["first"].model.label) == ("RandomForest", "rf-1")
    assert rows["third"].model is None and rows["third"].comparison_data is None
    assert rows["first"].significant_features == "age,income"
    assert rows["second"].significant_features == ""
    assert (rows["first"].pipeline_id, rows["first"].run_id) == ("p", "r")
    assert rows["first"].project_id == project.id
    assert rows["first"].stage == SnapshotStage.PRE_PRODUCTION
    assert rows["first"].status == SnapshotStatus.INITIAL
    assert session.query(Data).count() == 2 and session.query(Model).count() == 1


def test_snapshot_without_dataset_is_refused(session, created):
    project = make_project()
    handlers.store_created_project(project)
    snapshot = make_snapshot(project, None, name="empty")
    with pytest.raises(ValueError, match="Snapshot 'empty' has no dataset"):
        handlers.store_created_snapshot(snapshot)
    assert snapshot.id is None
    assert fresh_session().query(SnapshotRecord).count() == 0


def test_failed_snapshot_store_rolls_back(session, created):
    project = make_project()
    handlers.store_created_project(project)
    bad = make_snapshot(project, make_dataset(), model=SimpleNamespace(NAME="m"))  # no label
    with pytest.raises(AttributeError):
        handlers.store_created_snapshot(bad)
    handlers.store_created_project(make_project("another"))  # commits the same session
    session = fresh_session()
    assert session.query(Data).count() == 0 and session.query(SnapshotRecord).count() == 0


@pytest.fixture
def charting(monkeypatch):
    calls = []
    module = types.ModuleType("tamrix_helmsy.core.charting")
    module.generate_summary_histograms = lambda dataset: calls.append(("summary", dataset.name))
    module.generate_data_profile = lambda dataset: calls.append(("profile", dataset.name))
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return calls


class LogInto(logging.Handler):
    """Puts the handlers' log lines into the list of charting calls, to see their order."""

    def __init__(self, calls):
        super().__init__(logging.INFO)
        self.calls = calls

    def emit(self, record):
        self.calls.append(("log", record.getMessage()))


@pytest.mark.parametrize("profiles, comparison, expected", [
    (False, None, [("summary", "base")]),
    (False, "other", [("summary", "base"), ("summary", "other")]),
    (True, None, [("summary", "base"), ("profile", "base")]),
    (True, "other", [("summary", "base"), ("summary", "other"), ("profile", "base"),
                     ("log", "Generating profile for comparison dataset"),
                     ("profile", "other")]),
], ids=["summary-only", "with-comparison", "with-profiles", "with-profiles-and-comparison"])
def test_summaries_and_profiles(charting, profiles, comparison, expected):
    snapshot = make_snapshot(None, make_dataset(name="base"), generate_data_profiles=profiles,
                             comparison_dataset=comparison and make_dataset(name=comparison))
    capture = LogInto(charting)
    level = handlers.log.level
    handlers.log.addHandler(capture)
    handlers.log.setLevel(logging.INFO)
    try:
        handlers.record_distributions(snapshot)
        handlers.record_dataprofile(snapshot)
    finally:
        handlers.log.removeHandler(capture)
        handlers.log.setLevel(level)
    assert charting == expected


def test_summaries_and_profiles_without_dataset(charting, caplog):
    snapshot = make_snapshot(None, None, generate_data_profiles=True)
    with caplog.at_level(logging.WARNING, logger=handlers.log.name):
        handlers.record_distributions(snapshot)
        handlers.record_dataprofile(snapshot)
    assert charting == []
    assert [r.message for r in caplog.records] == ["Dataset has no snapshot",
                                                   "Snapshot has no base dataset"]


def test_snapshot_created_event_reaches_all_three_handlers(session, charting):
    project = make_project()
    handlers.store_created_project(project)
    snapshot = make_snapshot(project, make_dataset(name="base"), generate_data_profiles=True)
    handle_event(Events.SNAPSHOT_CREATED, snapshot)
    assert snapshot.id is not None
    assert sorted(charting) == [("profile", "base"), ("summary", "base")]


# Run permission ----------------------------------------------------------------------------


def other_user(session, name="someone"):
    user = User(username=name)
    session.add(user)
    session.commit()
    return user


@pytest.mark.parametrize("owner, contributions, expected", [
    ("me", [True], True),
    ("other", [False], 1),
    ("other", [True], 0),
    ("other", [], 0),
    ("other", [False, False], 2),
], ids=["owner", "write-contributor", "read-only", "no-contribution", "two-rows"])
def test_validate_permissions(session, owner, contributions, expected):
    me = User.get_current_user(session)
    owner_user = me if owner == "me" else other_user(session)
    row = ProjectRecord(name="p", owner=owner_user)
    session.add(row)
    session.commit()
    for read_only in contributions:
        session.add(Contributor(user_id=me.id, project_id=row.id, read_only=read_only))
    session.commit()
    project = make_project()
    project.id = row.id
    handlers.validate_permissions_to_run_pipeline(project)
    assert project.run_validated == expected and type(project.run_validated) is type(expected)


def test_validate_permissions_without_stored_project(session):
    unsaved = make_project()
    unsaved.run_validated = "untouched"
    handlers.validate_permissions_to_run_pipeline(unsaved)
    assert unsaved.run_validated == "untouched"
    assert fresh_session().query(User).filter_by(username="demo").count() == 1

    unknown = make_project()
    unknown.id, unknown.run_validated = "missing", True
    handlers.validate_permissions_to_run_pipeline(unknown)
    assert unknown.run_validated is False
