"""The library database on a real PostgreSQL server, started on loopback for this module.

Skipped when the server programs or the driver are not installed."""

import threading

import pytest

psycopg = pytest.importorskip("psycopg")

PASSWORD = "pg-test-Secret-42"  # the server fixture's password


@pytest.mark.timeout(120)
def test_library_database_on_postgresql(postgres_url, fresh_library_session, caplog):
    import datetime

    import tamrix_helmsy.core.db.models as models
    from tamrix_helmsy.core.db.models.base import find_or_create

    fresh_library_session._dsn = postgres_url
    barrier = threading.Barrier(4)
    sessions = []

    def first_use():
        barrier.wait()
        sessions.append(models.get_session())

    threads = [threading.Thread(target=first_use) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(sessions) == 4 and all(s is sessions[0] for s in sessions)
    session = models.get_session()
    assert set(models.Base.metadata.tables) <= set(
        __import__("sqlalchemy").inspect(models.get_engine()).get_table_names())
    assert models.Config.get(session, models.Config.UUID)

    user = models.User.get_current_user(session)
    data = find_or_create(session, models.Data, name="train", hash="abc")
    assert find_or_create(session, models.Data, name="train", hash="abc") is data
    kind = find_or_create(session, models.ScanType, name="DATA ISSUES")
    project = models.Project(name="p", owner=user)
    snapshot = models.Snapshot(name="s", project=project, data=data, comparison_data=data)
    scan = models.Scan(name="Scan 1", snapshot=snapshot, type=kind, status=models.ScanStatus.STARTED,
                       start_time=datetime.datetime.now(datetime.timezone.utc),
                       meta={"x": float("nan"), "y": [float("inf")]})
    session.add_all([project, scan, models.DataFeatureProfile(hash="abc", feature="f")])
    session.commit()
    session.expire_all()
    assert scan.meta == {"x": "nan", "y": ["inf"]}
    assert [p.feature for p in data.feature_profiles] == ["f"]
    assert snapshot.data_id == snapshot.comparison_data_id

    # The second default user is refused and the first is reused.
    other = models.get_session_factory().session_factory()
    try:
        assert models.User.get_current_user(other).id == user.id
    finally:
        other.close()
    assert PASSWORD not in caplog.text and PASSWORD not in repr(models.get_engine())
