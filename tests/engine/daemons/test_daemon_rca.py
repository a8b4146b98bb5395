"""The daemon's `rca` request from a pyzmq peer on loopback: a failed missing-data test explained
along the lineage of a scanned script, the failure replies, and cyclic lineage ending."""

import json
import time
from pathlib import Path

import pandas as pd
import pytest
import zmq

# Missing values enter at a merge (line 8), three steps above the frame tested (line 11).
EXAMPLE = Path(__file__).parents[3] / "examples" / "daemon_rca_script.py"


def scan(peer, path):
    peer.send({"action": "scan", "path": {"file": str(path)}})
    peer.until("df_lineage")
    return peer.until("recommendations")[-1]["result"]


def failed_missing_data_test(peer, path):
    records = [r for r in scan(peer, path) if r["content"]["name"] == "scan_missing_data"]
    chosen = max(records, key=lambda r: r["line_no"])
    peer.send({"action": "test", "test_id": chosen["test_id"], "path": str(path),
               "line_no": chosen["line_no"], "test_config": chosen["content"]})
    outcome = peer.until("test_result")[-1]["result"]
    return chosen, outcome


def rca(peer, path, record, rca_config, test_id="r1"):
    peer.send({"action": "rca", "test_id": test_id, "path": str(path),
               "test_config": dict(record["content"]), "rca_config": rca_config})
    return peer.until("rca_result", timeout=120)[-1]


@pytest.mark.usefixtures("seeded_capture_targets")
def test_rca_explains_missing_values_entering_at_a_merge_and_reports_failures(start_daemon,
                                                                             tmp_path):
    # In the daemon's working folder, which is then the scan's workspace.
    path = tmp_path / "pipeline.py"
    path.write_text(EXAMPLE.read_text())
    peer = start_daemon()
    record, outcome = failed_missing_data_test(peer, path)
    assert record["line_no"] == 11 and outcome["result"]["issues"]
    config = outcome["rca_config"]
    assert config["rca"]["default_entrypoint"] == "missing_data"

    reply = rca(peer, path, record, config)
    assert list(reply) == ["type", "result", "filename"] and reply["filename"] == str(path)
    findings = reply["result"]
    assert list(findings) == ["result", "state", "test_id", "interpretation", "rca_subgraph"]
    assert findings["state"] == "completed" and findings["test_id"] == "r1"
    assert [key.split(" - ")[1].split(",")[0] for key in findings["result"]] == [
        f"Base Dataset = {name}" for name in ("report", "ordered", "adults", "merged")]
    assert all(key.startswith("missing_data - ") for key in findings["result"])
    assert all(run["test_name"] == "scan_missing_data" for run in findings["result"].values())
    assert ('for feature "spend" is at Dataset with variable names "merged" (created on line 8)'
            in findings["interpretation"])
    subgraph = json.loads(findings["rca_subgraph"])
    labels = {o.get("label") for o in subgraph["objects"]}
    assert {"merged", "adults", "ordered", "report"} <= labels
    assert not {"customers", "orders"} & labels
    assert subgraph["edges"]

    def failure(path_sent, rca_config, test_config=None):
        peer.send({"action": "rca", "test_id": "f", "path": str(path_sent),
                   "test_config": dict(record["content"]) if test_config is None else test_config,
                   "rca_config": rca_config})
        reply = peer.until("rca_failure")[-1]
        assert reply["result"]["state"] == "error" and reply["result"]["test_id"] == "f"
        return reply["result"]["result"]

    def changed(change):
        copy = json.loads(json.dumps(config))
        change(copy)
        return copy

    never = tmp_path / "never.py"
    assert failure(never, config) == repr(str(never))
    assert 'Unknown default entry point "nowhere" for RCA graph.' in failure(
        path, changed(lambda c: c["rca"].update(default_entrypoint="nowhere")))
    assert "Empty DAG for RCA graph." in failure(
        path, changed(lambda c: c["rca"].update(graph=[])))
    # With both configurations invalid, the root-cause configuration is the one reported.
    assert "for RCAConfig" in failure(path, {}, {})
    assert failure(path, changed(lambda c: c["tests"]["nodes"].update(
        missing_data=["no_such_test"]))) == "Unable to find test 'no_such_test'"
    assert peer.exit() == 0
    console = peer.console()
    for line in ("RCA started on failed test : r1", "RCA finished on failed test : r1",
                 "RCA published on failed test : r1", "RCA Exception on : f"):
        assert line in console


# --- in process: the handler publishing on a real socket --------------------------------------


@pytest.fixture
def socket_pair():
    """A publisher bound on a free loopback port and a subscriber connected to it."""
    context = zmq.Context()
    publisher = context.socket(zmq.PUB)
    port = publisher.bind_to_random_port("tcp://127.0.0.1")
    subscriber = context.socket(zmq.SUB)
    subscriber.connect(f"tcp://127.0.0.1:{port}")
    subscriber.setsockopt_string(zmq.SUBSCRIBE, "")
    # The first messages of a new subscription are lost until it has joined.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        publisher.send_json({"type": "hello"})
        if subscriber.poll(50):
            subscriber.recv_json()
            break
    while subscriber.poll(50):
        subscriber.recv_json()
    yield publisher, subscriber
    publisher.close(linger=0)
    subscriber.close(linger=0)
    context.term()


@pytest.mark.usefixtures("fresh_engine_session", "fresh_library_session")
@pytest.mark.parametrize("cycle", ["self-parent", "two-frames"])
def test_cyclic_lineage_ends_on_the_daemon_loop(socket_pair, cycle):
    from tamrix_helmsy.engine.daemons.request_handlers import handle_run_rca
    from tamrix_helmsy.engine.entities.scanner import DataframeState
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult
    from tamrix_helmsy.engine.rca import RCAConfigTestPool
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    publisher, subscriber = socket_pair
    frame = pd.DataFrame({"v": [1.0] * 19 + [50.0]})
    first = DataframeState(value=frame, names={"first"}, line_no=1, func_stack=("main",))
    second = DataframeState(value=frame.copy(), names={"second"}, line_no=2, func_stack=("main",),
                            parent={first})
    if cycle == "self-parent":
        second.parent.add(second)
    else:
        first.parent.add(second)
    result = CodeScannerResult()
    result.add_result(first)
    result.add_result(second)
    test = next(t for t in ConfigTestPool().list_all_configs if t.alias == "z_score")
    test_config = test.model_copy(update={"parameters": {"dataset": second.object_id,
                                                          "threshold": 3.0}}).to_dict()
    config = json.loads(RCAConfigTestPool()["z_score"].rca_config.model_dump_json())
    handle_run_rca({"action": "rca", "test_id": "c", "path": "p.py", "test_config": test_config,
                    "rca_config": config}, {"p.py": result}, publisher, None)
    assert subscriber.poll(10000)
    reply = subscriber.recv_json()
    assert reply["type"] == "rca_result", reply
    assert 1 <= len(reply["result"]["result"]) <= 2
    assert json.loads(reply["result"]["rca_subgraph"])
