"""Several processes, or threads of one process, opening one project name and snapshotting one
frame at the same moment against one library database."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from sqlalchemy import func

WORKERS = 8


def make_frame():
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    return pd.DataFrame({"amount": rng.normal(size=300), "level": rng.integers(0, 5, 300),
                         "city": rng.choice(["a", "b", "c"], 300), "y": rng.integers(0, 2, 300)})


def open_and_snapshot(dataset):
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.models import DefaultRandomForestClassifier

    project = projects.open("shared")
    snapshot = project.snapshots.create(name="run", dataset=dataset,
                                        model=DefaultRandomForestClassifier())
    return project.id, snapshot.id


WORKER = "\n".join([inspect.getsource(make_frame), inspect.getsource(open_and_snapshot),
                    textwrap.dedent("""
    import json, os, sys, time
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder

    go, ready = sys.argv[1:3]
    dataset = SimpleDatasetBuilder.dataset(make_frame(), label="y", name="shared frame")
    open(ready, "w").close()
    deadline = time.monotonic() + 120
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            sys.exit("no start signal")
        time.sleep(0.001)
    print(json.dumps(open_and_snapshot(dataset)))
    """)])


@pytest.fixture(params=["sqlite", "postgresql"])
def library_url(request, fresh_library_session):
    """The test's own library database (a SQLite file, or a database on a PostgreSQL server
    when one can be started), used by this process and the processes it starts."""
    if request.param == "postgresql":
        fresh_library_session._dsn = request.getfixturevalue("postgres_database")
    return fresh_library_session._dsn


def stored_counts():
    from tamrix_helmsy.core.db.models import ChartSubmission, Project, get_session

    session = get_session()
    projects = session.query(Project).filter_by(name="shared").count()
    charts = dict(session.query(ChartSubmission.hash, func.count()).group_by(ChartSubmission.hash))
    session.close()
    return projects, charts


def check_results(results, later):
    assert len(results) == WORKERS
    project_ids = {project for project, _ in results}
    snapshot_ids = {snapshot for _, snapshot in results}
    assert len(project_ids) == 1 and None not in project_ids
    assert len(snapshot_ids) == WORKERS and None not in snapshot_ids
    assert later[0] in project_ids and later[1] not in snapshot_ids
    projects, charts = stored_counts()
    assert projects == 1
    assert charts and set(charts.values()) == {1}


def run_worker(folder, name, env):
    return subprocess.Popen([sys.executable, "-c", WORKER, str(folder / "go"),
                             str(folder / f"ready-{name}")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finished(process):
    out, err = process.communicate(timeout=150)
    assert process.returncode == 0, err[-3000:]
    return tuple(json.loads(out.strip().splitlines()[-1]))


@pytest.mark.timeout(240)
def test_processes_open_and_snapshot_at_once(library_url, tmp_path):
    env = dict(os.environ, TAMRIX_HELMSY_DSN=library_url)
    workers = [run_worker(tmp_path, str(i), env) for i in range(WORKERS)]
    deadline = time.monotonic() + 150
    while len(list(tmp_path.glob("ready-*"))) < WORKERS:
        assert all(w.poll() is None for w in workers), "a worker ended before the start"
        assert time.monotonic() < deadline
        time.sleep(0.02)
    (tmp_path / "go").touch()
    results = [finished(w) for w in workers]
    # A later process, in another project or the same, snapshots the same frame again.
    later = finished(run_worker(tmp_path, "later", env))
    check_results(results, later)


@pytest.mark.timeout(120)
def test_threads_open_and_snapshot_at_once(library_url):
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
    from tamrix_helmsy.core.db.models import get_session

    dataset = SimpleDatasetBuilder.dataset(make_frame(), label="y", name="shared frame")
    barrier = threading.Barrier(WORKERS)
    results, errors = [], []

    def worker():
        try:
            barrier.wait()
            results.append(open_and_snapshot(dataset))
        except Exception as error:  # reported below with the others
            errors.append(error)
        finally:
            get_session().remove()

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=100)
    assert errors == []
    check_results(results, open_and_snapshot(dataset))
