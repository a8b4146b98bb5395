import os
import subprocess
import sys
import threading
import time

import pytest
from sqlalchemy import text

import tamrix_helmsy.core.db.migrate as migrate
import tamrix_helmsy.core.db.models as models


def test_get_session_migrates_once_and_returns_one_object(fresh_library_session):
    first = models.get_session()
    assert models.get_session() is first
    assert models.Config.get(first, models.Config.UUID)
    assert fresh_library_session.get_dsn() == os.environ["TAMRIX_HELMSY_DSN"]


def test_threads_asking_at_once_migrate_once(fresh_library_session, monkeypatch):
    calls = []
    real = migrate.migrate

    def slow_migrate(engine, factory):
        calls.append(threading.get_ident())
        time.sleep(0.2)
        real(engine, factory)

    monkeypatch.setattr(migrate, "migrate", slow_migrate)
    barrier = threading.Barrier(8)
    results = []

    def worker():
        barrier.wait()
        results.append(models.get_session())

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(calls) == 1
    assert len(results) == 8 and all(r is results[0] for r in results)


def test_sessions_are_per_thread(fresh_library_session):
    session = models.get_session()
    session.add(models.Project(name="mine"))
    seen = []
    t = threading.Thread(target=lambda: seen.append(len(models.get_session().new)))
    t.start()
    t.join()
    assert seen == [0] and len(session.new) == 1


def test_a_failed_migration_is_tried_again(fresh_library_session, monkeypatch):
    real = migrate.migrate
    attempts = []

    def flaky(engine, factory):
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("boom")
        real(engine, factory)

    monkeypatch.setattr(migrate, "migrate", flaky)
    with pytest.raises(RuntimeError):
        models.get_session()
    models.get_session()
    models.get_session()
    assert len(attempts) == 2


def test_close_session_as_first_call_leaves_a_usable_session(fresh_library_session):
    fresh_library_session.close_session()
    assert models.get_session().query(models.Migration).count() >= 1


@pytest.mark.parametrize("scheme", ["sqlite", "sqlite+pysqlite"])
def test_sqlite_urls_get_shortuuid_and_shared_connections(fresh_library_session, tmp_path, scheme):
    fresh_library_session._dsn = f"{scheme}:///{tmp_path / 'x.db'}"
    session = models.get_session()
    a, b = session.execute(text("select shortuuid(), shortuuid()")).one()
    assert a != b and len(a) == 22
    with pytest.raises(Exception):
        session.execute(text("select shortuuid(1)"))
    session.rollback()
    # A connection opened here serves a session in another thread.
    errors = []

    def other():
        try:
            models.get_session().execute(text("select 1"))
        except Exception as exc:  # pragma: no cover - failure detail
            errors.append(exc)

    session.close()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == []


def test_an_empty_dsn_gets_a_clear_error(fresh_library_session):
    fresh_library_session._dsn = ""
    with pytest.raises(ValueError, match="TAMRIX_HELMSY_DSN is set but empty"):
        models.get_session()


def test_dsn_password_is_not_shown(fresh_library_session):
    fresh_library_session._dsn = "postgresql+psycopg://someone:hunter2secret@127.0.0.1:1/none"
    engine = fresh_library_session.get_engine()
    assert "hunter2secret" not in repr(engine) and "hunter2secret" not in str(engine.url)


def run(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


SHOW = """
import tamrix_helmsy.core.db.models as m
import tamrix_helmsy.core.db.models.session as s
sess = m.get_session()
rows = sorted((r.name, str(r.date)) for r in sess.query(m.Migration))
print(s.get_dsn()); print(m.Config.get(sess, m.Config.UUID)); print(rows)
"""


def test_a_second_process_reuses_the_migrated_database(tmp_path):
    env = dict(os.environ)
    first = run(SHOW, env)
    assert first.returncode == 0, first.stderr
    second = run(SHOW, env)
    assert second.returncode == 0, second.stderr
    assert first.stdout == second.stdout
    assert first.stdout.splitlines()[0] == env["TAMRIX_HELMSY_DSN"]


def test_without_dsn_the_default_file_is_in_the_user_data_folder(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TAMRIX_HELMSY_DSN"}
    result = run("import tamrix_helmsy.core.db.models.session as s, os; "
                 "print(s.get_dsn()); print(os.path.isdir(s.USER_DATA_DIR))", env)
    assert result.returncode == 0, result.stderr
    dsn, exists = result.stdout.splitlines()
    assert dsn.startswith("sqlite:////") and dsn.endswith("/tamrix_helmsy_core.db")
    assert dsn.startswith("sqlite:///" + env["XDG_DATA_HOME"])
    assert exists == "True"


@pytest.mark.parametrize(
    "dsn, created",
    [("postgresql+psycopg://someone@127.0.0.1:1/none", False), ("", True)],
    ids=["other-database", "empty"],
)
@pytest.mark.parametrize(
    "module, variable",
    [("tamrix_helmsy.core.db.models.session", "TAMRIX_HELMSY_DSN"),
     ("tamrix_helmsy.engine.db.db", "TAMRIX_DSN")],
    ids=["library", "engine"],
)
def test_the_data_folder_is_made_only_for_the_default_file(tmp_path, dsn, created, module,
                                                           variable):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "not-yet"))
    env[variable] = dsn
    result = run(f"import {module} as s, os; "
                 "print(repr(s.get_dsn())); print(os.path.isdir(s.USER_DATA_DIR))", env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [repr(dsn), str(created)]


def test_the_default_database_is_its_owners_alone_and_an_old_one_is_kept_as_it_is(tmp_path):
    """It holds the user's data (histograms of category values among them)."""
    env = {k: v for k, v in os.environ.items() if k != "TAMRIX_HELMSY_DSN"}
    env["XDG_DATA_HOME"] = str(tmp_path / "fresh-home")
    show = ("import os, stat\nimport tamrix_helmsy.core.db.models as m\n"
            "import tamrix_helmsy.core.db.models.session as s\nm.get_session()\n"
            "print(oct(stat.S_IMODE(os.stat(s.USER_DATA_DIR).st_mode)), "
            "oct(stat.S_IMODE(os.stat(s.SQLITE_DB_PATH).st_mode)))\n")
    result = run(show, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0o700", "0o600"]
    database = tmp_path / "fresh-home" / "tamrix_helmsy" / "tamrix_helmsy_core.db"
    database.chmod(0o644)
    result = run(show, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0o700", "0o644"]
