"""Engine database sessions: address, per-thread sessions, one migration per process."""

import os
import stat
import subprocess
import sys
import threading
import time

import pytest
from sqlalchemy import text

import tamrix_helmsy.engine.db.migrate as migrate
import tamrix_helmsy.engine.db.models as models


def test_sessions_are_per_thread_and_migrated(fresh_engine_session):
    db = fresh_engine_session
    first = db.get_session()
    assert db.get_session() is first
    assert db.get_dsn() == os.environ["TAMRIX_DSN"]
    assert len(models.Config.get(first, models.Config.UUID)) == 36
    others = []
    t = threading.Thread(target=lambda: others.append(db.get_session()))
    t.start()
    t.join()
    assert others[0] is not first
    # Every SQLite connection of the engine offers shortuuid().
    assert len(first.execute(text("select shortuuid()")).scalar()) == 22


def test_threads_making_the_first_call_together_migrate_once(fresh_engine_session, monkeypatch,
                                                             at_once):
    calls = []
    real = migrate.migrate

    def slow_migrate(engine, registry):
        calls.append(threading.get_ident())
        time.sleep(0.2)
        real(engine, registry)

    monkeypatch.setattr(migrate, "migrate", slow_migrate)
    sessions = at_once(fresh_engine_session.get_session)
    assert len(calls) == 1
    assert len({id(s) for s in sessions}) == 8
    assert sessions[0].query(models.Migration).count() >= 1


def test_a_registry_without_engine_is_refused(fresh_engine_session):
    from sqlalchemy.orm import scoped_session, sessionmaker

    fresh_engine_session._scoped_session = scoped_session(sessionmaker())
    with pytest.raises(ValueError, match="^Unable to find engine$"):
        fresh_engine_session.get_session()


def test_an_empty_dsn_names_the_variable(fresh_engine_session):
    fresh_engine_session._dsn = ""
    with pytest.raises(ValueError, match="TAMRIX_DSN is set but empty"):
        fresh_engine_session.get_session()


def test_close_session_closes_the_threads_session(fresh_engine_session):
    session = fresh_engine_session.get_session()
    session.add(models.Config(key="pending", value=1))
    fresh_engine_session.close_session()
    assert not session.new
    assert fresh_engine_session.get_session() is session


def run(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


SHOW = """
import os, stat, threading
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
print(db.get_dsn())
print(oct(stat.S_IMODE(os.stat(db.USER_DATA_DIR).st_mode)))
print(oct(stat.S_IMODE(os.stat(db.SQLITE_DB_PATH).st_mode)))
print(m.Config.get(s, m.Config.UUID))
print(sorted((r.name, str(r.date)) for r in s.query(m.Migration)))
"""


def test_a_new_user_gets_a_private_database_that_a_second_process_reuses(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TAMRIX_DSN"}
    env["XDG_DATA_HOME"] = str(tmp_path / "fresh-home")
    first = run(SHOW, env)
    assert first.returncode == 0, first.stderr
    dsn, folder_mode, file_mode, ident, scripts = first.stdout.splitlines()
    assert dsn == "sqlite:///" + str(tmp_path / "fresh-home" / "tamrix_helmsy" /
                                     "tamrix_helmsy_engine.db")
    assert (folder_mode, file_mode) == ("0o700", "0o600")
    assert len(ident) == 36 and "0001_initial.sql" in scripts
    second = run(SHOW, env)
    assert second.returncode == 0, second.stderr
    assert second.stdout == first.stdout


def test_an_existing_database_file_keeps_its_permissions(fresh_engine_session, tmp_path):
    path = tmp_path / "shared.db"
    path.touch()
    path.chmod(0o640)
    fresh_engine_session._dsn = f"sqlite:///{path}"
    fresh_engine_session.get_session()
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
