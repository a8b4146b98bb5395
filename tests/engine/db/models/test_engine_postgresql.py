"""The engine database on a real PostgreSQL server named by TAMRIX_DSN, started on loopback.

Skipped when the server programs or the driver are not installed."""

import datetime
import uuid

import pytest
from sqlalchemy import inspect, text

UTC = datetime.timezone.utc


@pytest.mark.timeout(120)
def test_engine_database_on_postgresql(postgres_database, fresh_engine_session, at_once):
    import tamrix_helmsy.engine.db.models as models
    from tamrix_helmsy.engine.telemetry.metrics import Event

    fresh_engine_session._dsn = postgres_database
    assert len(at_once(fresh_engine_session.get_session, threads=4)) == 4
    engine = fresh_engine_session.get_engine()
    assert set(inspect(engine).get_table_names()) == set(models.Base.metadata.tables)
    columns = {c["name"]: c["type"] for c in inspect(engine).get_columns("test_logs")}
    assert type(columns["run_id"]).__name__ == "BYTEA"

    session = fresh_engine_session.get_session()
    assert models.Config.get(session, models.Config.UUID)
    assert "0001_initial.sql" in {m.name for m in session.query(models.Migration)}
    # A server in another zone must not shift the stored UTC times.
    session.execute(text("SET TIME ZONE 'America/New_York'"))
    started = datetime.datetime(2024, 1, 2, 3, 4, 5, 600000, tzinfo=UTC)
    run_id = uuid.UUID(int=1)
    session.add(models.ModelTestLogs(run_id=run_id.bytes, test_name="z_score",
                                     test_params={"threshold": float("nan")},
                                     test_started=started, test_finished=started,
                                     result={"x": [float("inf")]}))
    event = Event("test", "z_score", uuid.UUID(int=0), uuid.UUID(int=2), started, "secret-token")
    session.add(event.to_model())
    session.commit()
    session.expire_all()
    assert session.get(models.ModelTestLogs, run_id.bytes).to_json() == {
        "run_id": "zzz!!!!\"", "test_name": "z_score", "test_params": {"threshold": "nan"},
        "test_started": "2024-01-02T03:04:05.600000",
        "test_finished": "2024-01-02T03:04:05.600000", "result": {"x": ["inf"]},
        "project": None, "pipeline": None}
    cached = session.query(models.TelemetryEvent).one().to_json()
    assert cached["userIndentifier"] == "zzzz"
    assert cached["timestamp"] == "2024-01-02T03:04:05.600000"
    rows = session.execute(text("select * from telemetry_event")).all()
    assert "secret-token" not in repr(rows)


FIRST_USE = """
import threading
import tamrix_helmsy.engine.db.db as db
import tamrix_helmsy.engine.db.models as m
start = threading.Barrier(2)
def first_use():
    start.wait()
    db.get_session()
threads = [threading.Thread(target=first_use) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
s = db.get_session()
print(m.Config.get(s, m.Config.UUID))
print(sorted((r.name, str(r.date)) for r in s.query(m.Migration)))
"""


@pytest.mark.timeout(120)
def test_processes_named_to_postgresql_by_the_variable_share_one_migration(postgres_database):
    import os
    import subprocess
    import sys

    env = dict(os.environ, TAMRIX_DSN=postgres_database)
    outputs = []
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", FIRST_USE], env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1] and "0001_initial.sql" in outputs[0]
