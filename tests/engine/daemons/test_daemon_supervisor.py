"""The daemon under its supervisor, driven through the console script by a real pyzmq peer: the
scanned script cannot end, freeze or take over the daemon, time budgets end runaway scans, no
request waits on the dashboard, and each request is answered.

Building a daemon's scanner takes long, so most tests share one daemon (module fixture `served`),
which reports to a dashboard that takes connections and never answers."""

import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

SAMPLE = Path(__file__).parents[3] / "examples" / "daemon_sample_script.py"
FRAME = "import pandas as pd\nframe = pd.DataFrame({'a': [1.0, None]})\n"


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def scan(peer, path, reply_type):
    """Scans the file and gives the first reply of `reply_type`."""
    peer.send({"action": "scan", "path": {"file": str(path)}})
    return peer.until(reply_type)[-1]


def budget(peer, folder, **settings):
    """Sets the daemon's budget settings for the requests that follow. The budget is read
    afresh for every request from the daemon's environment, and a scanned script runs in the
    daemon's process: a script sets them after the first scans, whose one-off costs (building
    the scanner, analysing the capture types, the first test's imports) would not fit a budget
    of seconds."""
    script = folder / "settings.py"
    script.write_text(f"import os\nos.environ.update({settings!r})\n")
    assert scan(peer, script, "recommendations")


def test_options_reach_the_daemon_through_the_supervisor():
    """The console script's options are the daemon's own: its help, printed before it serves,
    ends the supervisor with the daemon's status."""
    script = Path(sys.executable).parent / "tamrix-helmsy-daemon"
    run = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "--publish-port" in run.stdout


@pytest.fixture(scope="module")
def served(module_daemon, silent_dashboard_url):
    """One daemon for the module, reporting to a dashboard that never answers, warmed up with a
    scan and a test of the sample script: the peer and the warm-up's first recommendation."""
    peer = module_daemon(silent_dashboard_url)
    records = scan(peer, SAMPLE, "recommendations")["result"]
    peer.send({"action": "test", "test_id": "warm", "path": str(SAMPLE),
               "line_no": records[0]["line_no"], "test_config": records[0]["content"]})
    peer.until("test_result")
    return peer, records[0], records


@pytest.fixture
def peer(served):
    served_peer = served[0]
    assert served_peer.process.poll() is None, served_peer.console()
    while served_peer.recv(0.05) is not None:
        pass
    served_peer.replies.clear()
    return served_peer


def test_scripts_that_would_end_or_take_over_the_daemon(peer, tmp_path):
    """Each script of the table yields its scan_error, or scans cleanly, and the same daemon
    answers the next ping."""
    supervisor = peer.process.pid
    (child,) = children(supervisor)
    budget(peer, tmp_path, TAMRIX_SCAN_TIMEOUT="2")
    scripts = {
        "interrupt": (FRAME + "raise KeyboardInterrupt\n", "KeyboardInterrupt"),
        "stdout": (FRAME + "import sys\nsys.stdout.close()\n", None),
        "json": (FRAME + "import json\njson.dumps = lambda *a, **k: 1 / 0\n", None),
        "busy": (FRAME + "while True:\n    pass\n", "TimeoutError"),
        # A function whose lines capture nothing runs without line events until the deadline.
        "busy_function": (FRAME + "def spin():\n    while True:\n        pass\nspin()\n",
                          "TimeoutError"),
        "caught": (FRAME + "while True:\n    try:\n        while True:\n            pass\n"
                           "    except Exception:\n        pass\n", "TimeoutError"),
        "thread": (FRAME + "import threading, time\nthreading.Thread(target=time.sleep, "
                           "args=(120,), name='worker').start()\n", None),
        # The forked copy runs on past the scan's budget, then ends without a word.
        "fork": (FRAME + "import os\nchild = os.fork()\nafter_fork = pd.DataFrame({'b': [1]})\n"
                         "while child == 0:\n    pass\n", None),
    }
    left_running = {}
    for name, (source, error) in scripts.items():
        path = tmp_path / f"{name}.py"
        path.write_text(source)
        lineage = scan(peer, path, "df_lineage")
        left_running[name] = lineage.get("threads")
        if error is None:
            assert lineage["scan_error"] is None, (name, lineage["scan_error"])
        else:
            assert lineage["scan_error"]["type"] == error, (name, lineage["scan_error"])
        if error == "TimeoutError":
            assert lineage["scan_error"]["message"] == "timed out after 2 s"
        peer.until("recommendations")
        peer.connect(10)
    # 0 turns the budget off: a loop longer than the old budget runs to its end.
    budget(peer, tmp_path, TAMRIX_SCAN_TIMEOUT="0")
    longer = tmp_path / "longer.py"
    longer.write_text("import time\nend = time.monotonic() + 2.5\nwhile time.monotonic() < end:"
                      "\n    pass\n")
    assert scan(peer, longer, "df_lineage")["scan_error"] is None
    peer.until("recommendations")  # else the next scan's wait would take this one's
    budget(peer, tmp_path, TAMRIX_SCAN_TIMEOUT="600")
    # The thread is reported and not waited for; the fork's copy ended at the budget.
    assert {name: threads for name, threads in left_running.items() if threads} == {
        "thread": ["worker"]}
    assert children(supervisor) == [child]
    deadline = time.monotonic() + 20
    while any(alive(pid) for pid in children(child)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(pid) for pid in children(child))
    # The answer may be slow on a loaded machine: wait for it, then take every reply that
    # follows, so that none is left for the next test.
    peer.send({"action": "ping"})
    pongs = peer.until("pong", 30)
    while (reply := peer.recv(0.5)) is not None:
        pongs.append(reply)
    assert pongs == [{"type": "pong", "result": None}]
    lines = peer.console().splitlines()
    assert lines[-1] == "Received Ping: {'action': 'ping'}"
    assert "The script left 1 thread(s) running: worker" in lines


def test_relative_paths_resolve_once(peer):
    """Against the daemon's working folder without a workspace, against the workspace with
    one; replies name the file as the request did."""
    folder = peer.folder
    project = folder / "project"
    (project / "sub").mkdir(parents=True, exist_ok=True)
    (project / "sub" / "pipeline.py").write_text(FRAME)
    for request in ({"file": "project/sub/pipeline.py"},
                    {"file": "sub/pipeline.py", "workspace": str(project)}):
        peer.send({"action": "scan", "path": request})
        lineage = peer.until("df_lineage")[-1]
        assert lineage["filename"] == request["file"] and lineage["scan_error"] is None
        assert "frame" in lineage["result"]
        peer.until("recommendations")
    assert "Workspace: " + str(project / "sub") in peer.console().splitlines()


def test_oversized_source_is_refused_unread(peer, tmp_path):
    huge = tmp_path / "huge.py"
    with open(huge, "wb") as f:
        f.truncate(2 * 1024 ** 3)  # sparse: 2 GB that take no disk
    failure = scan(peer, huge, "scan_failure")
    assert failure["result"] == ("source file is too large to scan: 2.0 GB (2147483648 bytes); "
                                 "the limit is 20 MB (setting TAMRIX_MAX_SOURCE_MB)")


def test_failure_texts_name_the_field(peer, served):
    record = served[1]
    builtin = next(r["content"] for r in served[2]
                   if r["content"]["category"] in ("univariate", "data_patterns"))
    builtin = dict(builtin, parameters=dict(builtin["parameters"], dataset=424242))
    cases = [
        ({"line_no": record["line_no"]}, "test: missing field 'test_config'"),
        ({"line_no": "x", "test_config": record["content"]},
         "test: field 'line_no' must be an integer, got \"x\""),
        ({"line_no": 1, "test_config": 3}, "test: field 'test_config' must be an object, got 3"),
        ({"line_no": 1, "test_config": builtin}, "unknown dataset id '424242'"),
        ({"line_no": 1, "test_config": dict(builtin, parameters={
            k: v for k, v in builtin["parameters"].items() if k != "dataset"})},
         "missing test parameter 'dataset'"),
    ]
    for fields, text in cases:
        peer.send({"action": "test", "test_id": "t", "path": str(SAMPLE), **fields})
        assert peer.until("test_failure")[-1]["result"] == text
    # A recommendation of an earlier scan names data that a new scan of the file replaced.
    scan(peer, SAMPLE, "recommendations")
    peer.send({"action": "test", "test_id": "t", "path": str(SAMPLE),
               "line_no": record["line_no"], "test_config": record["content"]})
    assert peer.until("test_failure")[-1]["result"].startswith("unknown dataset id '")
    peer.send({"action": "test", "test_id": "t", "test_config": {}})
    assert peer.until("test_failure")[-1]["result"] == "test: missing field 'path'"
    peer.send({"action": "rca", "test_id": "r", "path": str(SAMPLE),
               "test_config": record["content"]})
    assert peer.until("rca_failure")[-1]["result"]["result"] == "rca: missing field 'rca_config'"
    peer.send({"action": "scan", "path": {"file": 3}})
    assert peer.until("scan_failure")[-1]["result"] == ("scan: field 'path.file' must be a "
                                                        "string, got 3")


def test_a_silent_dashboard_does_not_slow_requests(peer, served):
    """The daemon's dashboard takes connections and never answers: posting in line would wait
    at least the client's 5 s time-out for every event and report."""
    timings = {}
    start = time.monotonic()
    record = scan(peer, SAMPLE, "recommendations")["result"][0]
    timings["scan"] = time.monotonic() - start
    for name, request, reply in [
        ("test", {"action": "test", "test_id": "t", "path": str(SAMPLE),
                  "line_no": record["line_no"], "test_config": record["content"]}, "test_result"),
        ("failed test", {"action": "test", "test_id": "t", "path": "never.py", "line_no": 1,
                         "test_config": {}}, "test_failure"),
        ("ping", {"action": "ping"}, "pong")]:
        start = time.monotonic()
        peer.send(request)
        peer.until(reply)
        timings[name] = time.monotonic() - start
    assert max(timings.values()) < 4, timings


def test_exit_ends_both_and_keeps_unsent_events(served, peer, engine_rows):
    (child,) = children(peer.process.pid)
    start = time.monotonic()
    assert peer.exit() == 0  # a scanned script's thread still sleeps: nothing waits for it
    assert time.monotonic() - start < 20
    assert not alive(child)
    # What the silent dashboard never took waits in the engine database for the next start.
    rows = engine_rows(peer.env)
    assert ("test", served[1]["content"]["alias"]) in rows and ("scan", "") in rows
    data = peer.folder / "home" / "data" / "tamrix_helmsy"
    assert stat.S_IMODE(data.stat().st_mode) == 0o700


# --- daemons of their own -----------------------------------------------------------------------


def test_ended_process_answers_the_request_and_a_new_one_serves(start_daemon, tmp_path):
    """A script that blocks in C past its budget and the grace period, then one that ends the
    process: each request gets its failure reply and a new process answers the next ping.
    Test logs outlive the process; scan results come back with the next scan."""
    peer = start_daemon()
    supervisor = peer.process.pid
    record = scan(peer, SAMPLE, "recommendations")["result"][0]
    peer.send({"action": "test", "test_id": "t1", "path": str(SAMPLE),
               "line_no": record["line_no"], "test_config": record["content"]})
    logged = peer.until("test_result")[-1]["result"]["test_name"]
    budget(peer, tmp_path, TAMRIX_SCAN_TIMEOUT="1", TAMRIX_SCAN_GRACE="2")

    for name, source, reason in [
        ("blocks", "import time\ntime.sleep(120)\n",
         "timed out after 1 s; the daemon process was ended and restarted"),
        ("exits", "import os\nos._exit(3)\n",
         "the scanned script ended the daemon process (exit status 3)"),
    ]:
        (child,) = children(supervisor)
        hostile = tmp_path / f"{name}.py"
        hostile.write_text(source)
        failure = scan(peer, hostile, "scan_failure")
        assert failure == {"type": "scan_failure", "result": reason, "filename": str(hostile),
                           "traceback": [reason + "\n"]}
        peer.connect(60)
        assert not alive(child) and len(children(supervisor)) == 1

    peer.send({"action": "get_logs", "query_args": {"test_name": logged}})
    assert len(peer.until("test_logs")[-1]["result"]) == 1
    peer.send({"action": "test", "test_id": "t2", "path": str(SAMPLE),
               "line_no": record["line_no"], "test_config": record["content"]})
    assert peer.until("test_failure")[-1]["result"] == repr(str(SAMPLE))
    assert peer.exit() == 0
    console = peer.console()
    assert "Request 'scan' overran its time budget; the daemon process was ended" in console
    assert "The daemon process ended (killed by SIGKILL) during a 'scan' request" in console
    assert "The daemon process ended (exit status 3) during a 'scan' request" in console


def test_killed_daemon_process_is_replaced_and_a_killed_supervisor_takes_it_along(start_daemon):
    peer = start_daemon()
    (child,) = children(peer.process.pid)
    os.kill(child, signal.SIGKILL)  # as the out-of-memory killer does, between requests
    peer.connect(60)
    (child,) = children(peer.process.pid)
    assert "The daemon process ended (killed by SIGKILL); starting a new one" in peer.console()
    peer.process.send_signal(signal.SIGKILL)
    peer.process.wait(10)
    deadline = time.monotonic() + 10
    while alive(child) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(child)


def test_language_model_status_without_the_llm_extra(start_daemon, daemon_env, tmp_path):
    blocked = tmp_path / "no_llm_extra"
    (blocked / "pydantic_ai").mkdir(parents=True)
    (blocked / "pydantic_ai" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'pydantic_ai'\", name='pydantic_ai')\n")
    env = dict(daemon_env, PYTHONPATH=os.pathsep.join(
        filter(None, [str(blocked), daemon_env.get("PYTHONPATH")])))
    peer = start_daemon(env)
    peer.send({"action": "get_llm_status"})
    assert peer.until("llm_enabled")[-1] == {
        "type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False,
        "reason": "the 'llm' extra is not installed: No module named 'pydantic_ai'"}
    assert peer.exit() == 0
