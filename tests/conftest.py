"""Isolates every test from the user's real files and databases."""

import glob
import os
import shutil
import socket
import subprocess
import tempfile

import pytest


@pytest.fixture(autouse=True)
def isolated_user_dirs(tmp_path, monkeypatch):
    """Per-user data and configuration folders and both database URLs point into tmp_path."""
    home = tmp_path / "home"
    for sub in ("data", "config", "cache", "state"):
        (home / sub).mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_DATA_HOME", str(home / "data"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / "config"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(home / "cache"))
    monkeypatch.setenv("XDG_STATE_HOME", str(home / "state"))
    monkeypatch.setenv("TAMRIX_HELMSY_DSN", f"sqlite:///{tmp_path / 'library.db'}")
    monkeypatch.setenv("TAMRIX_DSN", f"sqlite:///{tmp_path / 'engine.db'}")
    yield home


@pytest.fixture(autouse=True)
def fresh_argument_configuration():
    """Empties the process-wide configuration stacks around each test."""
    import tamrix_helmsy.core.config as config

    def clear():
        del config._current_config[:]
        del config._current_scan_names[:]
        config._current_overriden_config.clear()
        del config._current_pipeline_and_run_ids[:]

    clear()
    yield
    clear()


def _fresh_session_module(module_name, registry_attr, dsn_variable):
    """The session module with nothing built yet, pointed at the test's own database; reset
    again afterwards."""
    import importlib

    session = importlib.import_module(module_name)

    def reset():
        registry = getattr(session, registry_attr)
        if registry is not None:
            registry.remove()
        if session._engine is not None:
            session._engine.dispose()
        session._engine = None
        setattr(session, registry_attr, None)
        setattr(session, "__migrated", False)
        session._migrated_url = None

    reset()
    session._dsn = os.environ[dsn_variable]
    yield session
    reset()


@pytest.fixture
def fresh_library_session():
    """The library session module with nothing built yet, on the test's own database."""
    yield from _fresh_session_module("tamrix_helmsy.core.db.models.session", "_Session",
                                     "TAMRIX_HELMSY_DSN")


@pytest.fixture
def fresh_engine_session():
    """The engine database module with nothing built yet, on the test's own database."""
    yield from _fresh_session_module("tamrix_helmsy.engine.db.db", "_scoped_session",
                                     "TAMRIX_DSN")


@pytest.fixture
def at_once():
    """Calls a function from several threads released together and gives their results, for
    tests of first use under concurrency."""
    import threading

    def run(function, threads=8, timeout=60):
        barrier = threading.Barrier(threads)
        results = []

        def call():
            barrier.wait()
            results.append(function())

        workers = [threading.Thread(target=call) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=timeout)
        return results

    return run


def _postgres_server_bin():
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if all(os.access(os.path.join(folder, p), os.X_OK) for p in ("initdb", "pg_ctl")):
            return folder
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


POSTGRES_PASSWORD = "pg-test-Secret-42"


@pytest.fixture(scope="session")
def postgres_url():
    """A PostgreSQL server on loopback for the whole run; skipped when the server programs or
    the driver are not installed."""
    pytest.importorskip("psycopg")
    bindir = _postgres_server_bin()
    if bindir is None:
        pytest.skip("PostgreSQL server programs are not installed")
    prefix = []
    owner = None
    if os.geteuid() == 0:
        # The server refuses to run as root: run it as the system's postgres account.
        import pwd
        try:
            owner = pwd.getpwnam("postgres")
        except KeyError:
            pytest.skip("running as root without a postgres account")
        prefix = ["setpriv", f"--reuid={owner.pw_uid}", f"--regid={owner.pw_gid}", "--clear-groups"]
    root = tempfile.mkdtemp(prefix="tamrix-pg-")
    data = os.path.join(root, "data")
    pwfile = os.path.join(root, "pw")
    with open(pwfile, "w") as f:
        f.write(POSTGRES_PASSWORD)
    if owner is not None:
        for path in (root, pwfile):
            os.chown(path, owner.pw_uid, owner.pw_gid)
    port = _free_port()
    run = lambda *args: subprocess.run(prefix + list(args), check=True, capture_output=True, timeout=60)
    try:
        run(os.path.join(bindir, "initdb"), "-D", data, "-U", "tamrix", "--pwfile", pwfile,
            "--auth=scram-sha-256", "-E", "UTF8", "--no-sync")
        run(os.path.join(bindir, "pg_ctl"), "-D", data, "-w", "-t", "30", "-l",
            os.path.join(root, "log"), "-o",
            f"-h 127.0.0.1 -p {port} -k {root} -c fsync=off", "start")
    except (subprocess.SubprocessError, OSError) as e:
        shutil.rmtree(root, ignore_errors=True)
        pytest.skip(f"PostgreSQL could not be started: {e}")
    try:
        yield f"postgresql+psycopg://tamrix:{POSTGRES_PASSWORD}@127.0.0.1:{port}/postgres"
    finally:
        subprocess.run(prefix + [os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w",
                                 "-t", "30", "stop"], capture_output=True, timeout=60)
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def postgres_database(postgres_url):
    """The URL of a new, empty database on the test server, so that databases of one schema
    (both the library and the engine database have a "config" table) do not meet."""
    import uuid

    import psycopg

    name = "t_" + uuid.uuid4().hex
    with psycopg.connect(postgres_url.replace("+psycopg", ""), autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    return postgres_url.rsplit("/", 1)[0] + "/" + name


@pytest.fixture(scope="session")
def spark(tmp_path_factory):
    """One local Spark session for the whole run: two cores, one shuffle partition, no web UI,
    workers on the running interpreter. Skipped without PySpark or a Java runtime."""
    pytest.importorskip("pyspark")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Spark needs a Java runtime")
    import sys

    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession

    scratch = tmp_path_factory.mktemp("spark")
    session = (SparkSession.builder.master("local[2]").appName("tamrix-tests")
               .config("spark.sql.shuffle.partitions", "1")
               .config("spark.ui.enabled", "false")
               .config("spark.sql.adaptive.enabled", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.local.dir", str(scratch / "local"))
               .config("spark.sql.warehouse.dir", str(scratch / "warehouse"))
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
