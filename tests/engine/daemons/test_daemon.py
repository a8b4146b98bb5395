"""The daemon as a subprocess, driven by a real pyzmq peer on loopback ports, reporting to a
fake dashboard."""

import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest


SAMPLE = Path(__file__).parents[3] / "examples" / "daemon_sample_script.py"


def test_protocol_envelope_and_exit(start_daemon, isolated_user_dirs, no_secret, secrets):
    peer = start_daemon()
    peer.send(["ping"])
    peer.send({})
    peer.send({"action": 5})
    peer.send({"action": "Ping"})
    peer.send({"action": "getSupportInfo"})
    peer.send({"action": "get_llm_status"})
    support, status = peer.until("llm_enabled")
    assert support["type"] == "getSupportInfo"
    assert support["supportText"].startswith("Platform: ")
    assert status == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False,
                      "llm_key": False}
    peer.send({"action": "ping"})
    assert peer.until("pong") == [{"type": "pong", "result": None}]
    assert peer.exit() == 0
    console = peer.console()
    lines = console.splitlines()
    start = [".env file created at", "Waiting for subscribers to join on port "
             f"{peer.publish_port}", f"Listening on port {peer.subscribe_port}",
             "TAMRIX Vexlo Waiting"]
    assert [line for line in lines if any(line.startswith(s) for s in start)][:4] == lines[:4]
    for expected in ['{"error": "JSON message expected to be a dictionary"}',
                     '{"error": "Expecting string action name in the message"}',
                     "Received Message 'Ping'", "Unknown action: Ping",
                     "Received Ping: {'action': 'ping'}", "BYE!"]:
        assert expected in lines
    assert lines[-1] == "BYE!"
    dotenv = isolated_user_dirs / "data" / "tamrix_helmsy" / ".env"
    assert stat.S_IMODE(dotenv.stat().st_mode) == 0o600
    no_secret(console, peer.replies)


def scan(peer, path):
    peer.send({"action": "scan", "path": {"file": str(path)}})
    lineage = peer.until("df_lineage")[-1]
    recommendations = peer.until("recommendations")[-1]
    return lineage, recommendations


def run_test(peer, path, record):
    peer.send({"action": "test", "test_id": record["test_id"], "path": str(path),
               "line_no": record["line_no"], "test_config": record["content"]})
    return peer.until("test_result")[-1]


def test_new_user_road_with_telemetry(start_daemon, daemon_env, dashboard, no_secret, secrets,
                                      engine_rows):
    """Scan, ranked recommendations, a test, its log, the status and exit; the dashboard gets
    the scan and test events after one sign-in."""
    env = dict(daemon_env, TAMRIX_DASHBOARD_URL=dashboard.url)
    peer = start_daemon(env)
    lineage, recommendations = scan(peer, SAMPLE)
    assert lineage["filename"] == str(SAMPLE) and lineage["scan_error"] is None
    graph = json.loads(lineage["result"])
    assert {"X_train", "clean"} <= {o.get("label") for o in graph["objects"]}
    records = recommendations["result"]
    assert recommendations["msg"] == f"Scanned {SAMPLE}" and records
    assert [r["rank"] for r in records] == sorted(r["rank"] for r in records)
    first = records[0]
    assert list(first) == ["tamrix_api", "description", "code_line", "line_no", "test_id",
                           "content", "rank"]
    assert first["test_id"].startswith(first["content"]["alias"] + "__")
    assert "version" not in first["content"]

    outcome = run_test(peer, SAMPLE, first)
    assert outcome["filename"] == str(SAMPLE)
    result = outcome["result"]
    assert result["test_id"] == first["test_id"] and result["test_ran"] is True
    peer.send({"action": "get_logs", "query_args": {"test_name": result["test_name"]}})
    (log,) = peer.until("test_logs")[-1]["result"]
    assert log["test_name"] == result["test_name"] and log["result"] is not None
    peer.send({"action": "get_llm_status"})
    assert peer.until("llm_enabled")[-1]["llm_enabled"] is False
    assert peer.exit() == 0

    assert dashboard.paths().count("/api/login") == 1
    events = [(b["eventType"], b["label"]) for b in dashboard.bodies("/api/activities")]
    assert events == [("scan", ""), ("test", first["content"]["alias"])]
    assert {b["accessToken"] for b in dashboard.bodies("/api/activities")} == {
        secrets["TAMRIX_TOKEN"]}
    assert engine_rows(env) == []
    no_secret(peer.console(), peer.replies)


def test_unreachable_dashboard_then_the_next_start_posts_stored_events_once(
        start_daemon, daemon_env, dashboard, tmp_path, no_secret, secrets, engine_rows):
    script = tmp_path / "small.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2, None]})\n")
    peer = start_daemon()  # the dashboard's port is closed
    lineage, _ = scan(peer, script)
    peer.send({"action": "test", "test_id": "t1", "path": str(tmp_path / "never.py"),
               "line_no": 1, "test_config": {"alias": "never"}})
    assert peer.until("test_failure")[-1]["result"] == repr(str(tmp_path / "never.py"))
    assert peer.exit() == 0
    assert engine_rows(daemon_env) == [("scan", "")]

    env = dict(daemon_env, TAMRIX_DASHBOARD_URL=dashboard.url)
    for _ in range(2):
        again = start_daemon(env)
        assert again.exit() == 0
    (posted,) = dashboard.bodies("/api/activities")
    assert [(e["eventType"], e["label"]) for e in posted] == [("scan", "")]
    # Stored rows keep no credential; the upload carries the current run's token.
    assert posted[0]["accessToken"] == secrets["TAMRIX_TOKEN"]
    assert engine_rows(daemon_env) == []
    assert dashboard.paths() == ["/api/login", "/api/activities"]


def test_error_reports_reach_the_dashboard(start_daemon, daemon_env, dashboard, tmp_path):
    env = dict(daemon_env, TAMRIX_DASHBOARD_URL=dashboard.url)
    peer = start_daemon(env)
    broken = tmp_path / "broken.py"
    broken.write_text("def oops(:\n")
    peer.send({"action": "scan", "path": {"file": str(broken)}})
    failure = peer.until("scan_failure")[-1]
    assert failure["filename"] == str(broken) and failure["traceback"][0].startswith("Traceback")
    peer.send({"action": "test", "test_id": "t9", "path": "nowhere.py",
               "test_config": {"alias": "null_check"}})
    assert peer.until("test_failure")[-1] == {"type": "test_failure", "result": "'nowhere.py'",
                                              "test_id": "t9", "filename": "nowhere.py"}
    assert peer.exit() == 0
    scan_report, test_report = dashboard.bodies("/api/daemon_errors")
    assert list(scan_report) == ["userId", "sessionId", "errorMessage", "eventType", "label"]
    assert scan_report["eventType"] == "scan" and scan_report["label"] == ""
    assert "SyntaxError: " in scan_report["errorMessage"]
    assert test_report["errorMessage"] == "KeyError: 'nowhere.py'"
    assert (test_report["eventType"], test_report["label"]) == ("test", "null_check")
    headers = [h for p, h, _ in dashboard.requests if p == "/api/daemon_errors"]
    assert {h["Authorization"] for h in headers} == {"Bearer " + dashboard.SESSION_KEY}


def test_failed_scans_keep_the_stored_result(start_daemon, tmp_path):
    script = tmp_path / "keep.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0, None]})\n")
    peer = start_daemon()
    _, recommendations = scan(peer, script)
    record = recommendations["result"][0]
    for replace in ("missing", "folder", "syntax"):
        if replace == "missing":
            script.unlink()
        elif replace == "folder":
            script.mkdir()
        peer.send({"action": "scan", "path": {"file": str(script)}})
        assert peer.until("scan_failure")[-1]["filename"] == str(script)
        if replace == "folder":
            script.rmdir()
            script.write_text("def broken(:\n")
    assert run_test(peer, script, record)["result"]["test_id"] == record["test_id"]
    peer.send({"action": "scan"})
    assert peer.until("scan_failure")[-1] == {"type": "scan_failure",
                                              "result": "No file provided", "filename": None}
    assert peer.exit() == 0


def test_script_that_exits_is_its_scan_error(start_daemon, tmp_path):
    script = tmp_path / "exits.py"
    script.write_text("import sys\nimport pandas as pd\nframe = pd.DataFrame({'a': [1]})\n"
                      "sys.exit(3)\n")
    peer = start_daemon()
    lineage, _ = scan(peer, script)
    assert lineage["scan_error"]["type"] == "SystemExit"
    assert lineage["scan_error"]["filename"] == str(script)
    peer.send({"action": "ping"})
    assert peer.until("pong")
    assert peer.exit() == 0


ROW_LOOP = """\
import pandas as pd

records = []
for i in range(2_000):
    amount = float(i % 97)
    kind = "online" if i % 3 else "store"
    records.append({"order": i, "amount": amount, "kind": kind})
frame = pd.DataFrame(records)
totals = {}
for kind, amount in zip(frame["kind"], frame["amount"]):
    totals[kind] = totals.get(kind, 0.0) + amount
summary = pd.DataFrame({"kind": list(totals), "total": list(totals.values())})
"""


def test_scan_of_a_loop_over_rows_is_answered(start_daemon, tmp_path):
    """A Python loop over rows in the script's own code: every turn binds the marked locals
    anew, so every turn's values get states, and the lineage still comes back whole."""
    script = tmp_path / "rows.py"
    script.write_text(ROW_LOOP)
    peer = start_daemon()
    lineage, _ = scan(peer, script)
    assert lineage["scan_error"] is None
    labels = {o.get("label") for o in json.loads(lineage["result"])["objects"]}
    assert {"records", "frame", "summary"} <= labels
    assert peer.exit() == 0


def test_language_model_status_masks_the_key(start_daemon, daemon_env, isolated_user_dirs):
    pytest.importorskip("pydantic_ai")
    folder = isolated_user_dirs / "data" / "tamrix_helmsy"
    folder.mkdir(parents=True)
    key = "sk-test-openai-secret-9876"
    (folder / ".env").write_text(f"TAMRIX_LLM_ENABLED=1\nOPENAI_API_KEY={key}\n")
    peer = start_daemon()
    peer.send({"action": "get_llm_status"})
    assert peer.until("llm_enabled")[-1] == {"type": "llm_enabled", "llm_enabled": True,
                                             "llm_provider": "openai", "llm_key": "****9876"}
    assert peer.exit() == 0
    assert key not in peer.console()


def test_example_client_follows_the_readme(daemon_env, tmp_path, no_secret, secrets):
    """As the README says: `python examples/daemon_client.py` from the project folder."""
    project = Path(__file__).parents[3]
    run = subprocess.run([sys.executable, "examples/daemon_client.py"], env=daemon_env,
                         cwd=project, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    for line in ("pong", "df_lineage:", "recommendations:", "test_result:", "test_logs: 1",
                 "rca_result:", 'is at Dataset with variable names "merged" (created on line 8)',
                 "rca_subgraph: ['adults', 'merged', 'ordered', 'report']",
                 "assessment: LLM agent not available",
                 "code fix: LLM agent not available",
                 "chat: Failed to start LLM agent: did you set an API key in the settings?",
                 "llm_enabled: False",
                 "daemon exit status: 0"):
        assert line in run.stdout
    assert "(other reply)" not in run.stdout
    no_secret(run.stdout, run.stderr)


def test_example_client_stops_at_a_failure_reply(daemon_env, tmp_path):
    example = Path(__file__).parents[3] / "examples" / "daemon_client.py"
    run = subprocess.run([sys.executable, str(example), "no_such_script.py"], env=daemon_env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "scan_failure: " in run.stdout and "No such file" in run.stdout
    assert "test_result:" not in run.stdout


def test_busy_publish_port_ends_start_up(start_daemon, daemon_env, tmp_path):
    import zmq
    context = zmq.Context()
    holder = context.socket(zmq.PUB)
    port = holder.bind_to_random_port("tcp://127.0.0.1")
    try:
        run = subprocess.run(
            [os.path.join(os.path.dirname(sys.executable), "tamrix-helmsy-daemon"),
             "--publish-port", str(port), "--subscribe-port", "1", "--unknown", "stray"],
            env=daemon_env, capture_output=True, text=True, timeout=120)
    finally:
        holder.close(linger=0)
        context.term()
    assert run.returncode != 0
    assert f"raised while trying to bind to port {port}" in run.stdout
    assert "Waiting for subscribers" not in run.stdout
