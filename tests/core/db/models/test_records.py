import datetime
import subprocess
import sys
import threading
from typing import Optional

import pytest
from sqlalchemy import exc, text
from sqlalchemy.orm import Mapped

import tamrix_helmsy.core.db.models as models
from tamrix_helmsy.core.db.models.base import find_or_create
from tamrix_helmsy.core.db.models.scan import SCAN_TYPE_MAP
from tamrix_helmsy.core.snapshot_stage import SnapshotStage, SnapshotStatus

UTC = datetime.timezone.utc


@pytest.fixture
def session():
    return models.get_session()


TEMPLATE = """
import sys
import tamrix_helmsy.core.db.models as models
assert "template" not in models.Base.metadata.tables
assert "tamrix_helmsy.core.db.models.__template__" not in sys.modules
from tamrix_helmsy.core.db.models.__template__ import Template
print(Template.__module__, sys.modules[Template.__module__].__doc__)
print(Template.__tablename__, list(models.Base.metadata.tables["template"].columns.keys()))
"""


def test_the_blank_template_joins_the_schema_only_when_loaded():
    result = subprocess.run([sys.executable, "-c", TEMPLATE], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "tamrix_helmsy.core.db.models.__template__ Blank Template for new models",
        "template ['id', 'name', 'created', 'modified']",
    ]


def test_package_exports_and_schema():
    assert models.__all__ == [
        "Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data",
        "DataConfig", "Issue", "IssueAggregate", "Metric", "Migration", "Model", "Project", "Scan",
        "ScanStatus", "ScanConfig", "ScanType", "SchemaVersion", "Segment", "Snapshot", "User",
        "get_engine", "get_session", "get_session_factory",
    ]
    assert not hasattr(models, "close_session")
    assert len(models.Base.metadata.tables) == 19 and "template" not in models.Base.metadata.tables
    from tamrix_helmsy.core.db.models.project import Project as ProjectRecord
    assert ProjectRecord is models.Project


def test_default_user_is_created_once(session):
    session.add(models.Config(key="pending", value=1))
    user = models.User.get_current_user(session)
    assert (user.username, user.is_active, user.password, user.full_name, user.modified) == (
        "demo", True, None, None, None)
    assert user.created is not None
    assert models.User.get_current_user(session) is user
    assert session.query(models.User).count() == 1
    session.rollback()
    assert models.Config.get(session, "pending") == 1  # committed together with the user
    assert repr(user) == f'<User [{user.id}] demo "None">'
    assert models.User.lookup("demo") is user and models.User.identify(user.id) is user
    assert models.User.lookup("nobody") is None and models.User.identify(999) is None


def test_concurrent_first_uses_share_one_default_user():
    models.get_session()
    factory = models.get_session_factory()
    barrier = threading.Barrier(6)
    ids, errors = [], []

    def worker():
        try:
            barrier.wait()
            ids.append(models.User.get_current_user(factory()).id)
        except Exception as e:  # pragma: no cover - failure detail
            errors.append(e)
        finally:
            factory.remove()

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and len(set(ids)) == 1
    assert models.get_session().query(models.User).filter_by(username="demo").count() == 1


def test_a_second_default_user_row_is_refused(session):
    models.User.get_current_user(session)
    session.add(models.User(username="demo"))
    with pytest.raises(exc.IntegrityError):
        session.commit()


@pytest.mark.parametrize("roles, names", [(None, []), ("", [""]), ("admin,viewer", ["admin", "viewer"]),
                                          ("admin, viewer", ["admin", " viewer"])])
def test_rolenames(roles, names):
    assert models.User(roles=roles).rolenames == names


def test_passwords_are_stored_as_salted_hashes(session):
    a = models.User(username="a", password="s3cret")
    b = models.User(username="b", password="s3cret")
    session.add_all([a, b])
    session.commit()
    stored = [p for (p,) in session.execute(text("select password from users order by id"))]
    assert all("s3cret" not in p for p in stored) and stored[0] != stored[1]
    assert a.verify_password("s3cret") and not a.verify_password("wrong")


@pytest.mark.parametrize(
    "insert, column, expected",
    [
        ("insert into users (username) values ('plain')", "users.is_active", ("true", 1, True)),
        ("insert into contributor (user_id, project_id) values (1, 'p')", "contributor.read_only",
         (None,)),
        ("insert into datafeatureprofile (hash) values ('h')", "datafeatureprofile.num_missing_values",
         (None,)),
        ("insert into datafeatureprofile (hash) values ('h')",
         "datafeatureprofile.percentage_missing_values", (None,)),
    ],
    ids=["users-is-active", "contributor-read-only", "profile-missing-count", "profile-missing-share"],
)
def test_rows_inserted_by_plain_sql_get_only_server_defaults(session, insert, column, expected):
    session.execute(text(insert))
    table, name = column.split(".")
    assert session.execute(text(f"select {name} from {table}")).scalar() in expected


def test_config_get_set_and_text_form(session):
    assert models.Config.get(session, "missing") is None
    assert models.Config.get_current_project_id(session) is None
    models.Config.set(session, "k", "a b=c")
    models.Config.set(session, "k", "new")
    assert models.Config.get(session, "k") == "new"
    assert session.query(models.Config).filter_by(key="k").count() == 1
    assert repr(session.get(models.Config, "k")) == "<TAMRIX:Config k=new>"
    models.Config.set(session, models.Config.CURRENT_PROJECT, "abc")
    assert models.Config.get_current_project_id(session) == "abc"
    assert repr(models.SchemaVersion(version=12)) == "<TAMRIX:Schema version 12>"


class UserProject:
    def __init__(self, name, criteria=None):
        self.name = name
        self._selection_criteria = criteria


def test_project_from_a_user_project(session):
    record = models.Project.to_db(session, UserProject("p", "age > 3"))
    assert record.owner.username == "demo" and record.id is None and record not in session
    session.add(record)
    session.commit()
    assert len(record.id) == 22 and record.deleted is False and record.modified is None
    assert record.owner_id == record.owner.id and record.selection_criteria == "age > 3"
    record.name = "renamed"
    session.commit()
    assert record.modified is not None
    assert "owner" in record.__json__() and "snapshots" not in record.__json__()


def test_comparison_data_with_the_same_name_and_checksum_reuses_the_row(session):
    data = find_or_create(session, models.Data, name="train", hash="abc")
    comparison = find_or_create(session, models.Data, name="train", hash="abc")
    model = find_or_create(session, models.Model, architecture="UserModel", label="m1")
    snap = models.Snapshot(name="s", data=data, comparison_data=comparison, model=model,
                           significant_features="a,b", stage=SnapshotStage.PRE_PRODUCTION,
                           status=SnapshotStatus.INITIAL)
    session.add(snap)
    session.commit()
    assert comparison is data and snap.data_id == snap.comparison_data_id
    assert session.query(models.Data).count() == 1
    stored = session.execute(text("select stage, status from snapshot")).one()
    assert tuple(stored) == ("PRE_PRODUCTION", "INITIAL")
    session.add(models.Data(name="train", hash="abc"))
    with pytest.raises(exc.IntegrityError):
        session.commit()


def test_data_keeps_only_its_newest_configuration(session):
    data = find_or_create(session, models.Data, name="d", hash="h")
    data.config = models.DataConfig(config_details={"dataset": {"label": None}, "x": float("nan")})
    session.commit()
    old = data.config
    data.config = models.DataConfig(config_details=None)
    session.commit()
    assert old.data_id is None and data.config.data is data
    assert models.Data.__annotations__["config"] == Mapped[Optional[models.DataConfig]]
    assert old.config_details == {"dataset": {"label": None}, "x": "nan"}


def test_feature_profiles_join_by_checksum(session):
    a = models.Data(name="a", hash="h")
    b = models.Data(name="b", hash="h")
    session.add_all([a, b, models.DataFeatureProfile(hash="h", feature="f", maximum_value=float("nan")),
                     models.DataFeatureProfile(hash="other", feature="g")])
    session.commit()
    assert [p.feature for p in a.feature_profiles] == ["f"] == [p.feature for p in b.feature_profiles]
    profile = a.feature_profiles[0]
    assert profile.maximum_value is None and profile.num_missing_values == 0
    assert profile.percentage_missing_values == 0.0
    assert session.query(models.DataFeatureProfile).filter_by(hash="other").one().data is None


def test_chart_summary_keeps_nan_as_text(session):
    session.add(models.ChartSubmission(hash="h", summary={"age": [1.0, float("nan")]}))
    session.commit()
    session.expire_all()
    assert session.query(models.ChartSubmission).one().summary == {"age": [1.0, "nan"]}


@pytest.mark.parametrize(
    "start, end, seconds",
    [
        (datetime.datetime(2024, 1, 1, 12), datetime.datetime(2024, 1, 1, 12, 1, 30, 500000), 90.5),
        (datetime.datetime(2024, 1, 1, 12), datetime.datetime(2024, 1, 1, 11, 59, 59), -1.0),
        (datetime.datetime(2024, 1, 1, 12), datetime.datetime(2024, 1, 1, 12, 0, 5, tzinfo=UTC), 5.0),
        (datetime.datetime(2024, 1, 1, 14, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
         datetime.datetime(2024, 1, 1, 12, 0, 2), 2.0),
        (None, datetime.datetime(2024, 1, 1), 0),
        (datetime.datetime(2024, 1, 1), None, 0),
    ],
    ids=["naive", "negative", "aware-end", "aware-start-other-zone", "no-start", "no-end"],
)
def test_scan_duration(start, end, seconds):
    assert models.Scan(start_time=start, end_time=end).duration == seconds


def test_scan_with_results_round_trips(session):
    kind = find_or_create(session, models.ScanType, name="DATA ISSUES")
    assert find_or_create(session, models.ScanType, name="DATA ISSUES") is kind
    snapshot = models.Snapshot(name="s")
    scan = models.Scan(name="Scan 1", snapshot=snapshot, type=kind, status=models.ScanStatus.STARTED,
                       start_time=datetime.datetime.now(UTC))
    session.add(scan)
    session.commit()
    assert scan.end_time is None and scan.modified is None and scan.duration == 0
    parent = models.Segment(name="all", business_rule="", volume_percent_total=1.0)
    child = models.Segment(name="old", business_rule="age > 30", volume_percent_total=0.25, parent=parent)
    scan.segments = [parent, child]
    scan.issues = [models.Issue(issue="drift", segment=child, metric_value=float("nan"))]
    scan.issuesaggregate = [models.IssueAggregate(issue_name="drift", params=["a", "b"])]
    scan.metrics = [models.Metric(name="acc", value=0.93)]
    scan.config = models.ScanConfig(config=None)
    scan.end_time = datetime.datetime.now(UTC)
    session.commit()
    session.expire_all()
    assert scan.status is models.ScanStatus.STARTED and scan.modified is not None
    assert scan.duration >= 0 and snapshot.scans == [scan]
    assert scan.issues[0].segment_id == child.id and child.parent is parent
    assert parent.children == [child] and scan.issuesaggregate[0].params == ["a", "b"]
    assert repr(child) == f"<Segment {child.id}: {scan.id} age > 30 0.25>"
    assert scan.config.config is None
    assert session.execute(text("select status from scan")).scalar() == "STARTED"
    assert SCAN_TYPE_MAP["CONCEPT DRIFT METRICS RCA"] == "Drift" and "SPARSITY" not in SCAN_TYPE_MAP


def test_snapshots_of_a_project_and_scans_of_a_snapshot_are_oldest_first(session):
    day = datetime.datetime(2024, 1, 1)
    project = models.Project(name="p")
    session.add(project)
    session.commit()
    assert project.snapshots == []
    snaps = [models.Snapshot(name=f"s{n}", project=project, created=day.replace(hour=n))
             for n in (3, 1, 2)]
    session.add_all(snaps)
    scans = [models.Scan(name=f"Scan {n}", snapshot=snaps[0], created=day.replace(minute=n))
             for n in (30, 10, 20)]
    session.add_all(scans)
    session.commit()
    session.expire_all()
    assert [s.name for s in project.snapshots] == ["s1", "s2", "s3"]
    assert [s.name for s in snaps[0].scans] == ["Scan 10", "Scan 20", "Scan 30"]
