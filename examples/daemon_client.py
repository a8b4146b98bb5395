"""An editor client of the tamrix_helmsy daemon, the road a new user takes.

It starts the daemon (the `tamrix-helmsy-daemon` console script), subscribes to its publish
port and binds its own publisher on the daemon's subscribe port, then: pings until answered,
scans a sample script, runs the best-ranked recommended test, reads the test log, has the
script assessed by the code assessment agent (`run_assessment_agent`; language models must be
on), explains a failing missing-data test by root-cause analysis along the lineage of a second sample, asks the
code-fix agent for a fix of the code behind it (`run_dsa`; language models must be on), asks for
the language-model status and ends the daemon. A failure reply on the way is printed and ends
the client with status 1.

    python examples/daemon_client.py [path/to/script.py]
"""
import json
import os
import socket
import subprocess
import sys
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
RCA_SAMPLE = os.path.join(HERE, "daemon_rca_script.py")
FIRST_SCAN_TIMEOUT = 900


def is_failure(reply):
    """Failure replies: scan_failure, test_failure, rca_failure, assessment_error, ..."""
    kind = reply.get("type", "")
    return kind.endswith("_failure") or kind.endswith("_error") or "error" in reply


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(script):
    publish_port, subscribe_port = free_port(), free_port()
    daemon = os.path.join(os.path.dirname(sys.executable), "tamrix-helmsy-daemon")
    process = subprocess.Popen([daemon, "--publish-port", str(publish_port),
                                "--subscribe-port", str(subscribe_port)])
    context = zmq.Context()
    replies = context.socket(zmq.SUB)       # the daemon's replies
    replies.connect(f"tcp://127.0.0.1:{publish_port}")
    replies.setsockopt_string(zmq.SUBSCRIBE, "")
    requests = context.socket(zmq.PUB)      # our requests
    requests.bind(f"tcp://127.0.0.1:{subscribe_port}")

    def receive(reply_type, timeout=120, or_else=None):
        """The next reply of `reply_type` (or of `or_else`, a reply the caller handles)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if replies.poll(200):
                reply = replies.recv_json()
                if reply["type"] in (reply_type, or_else):
                    return reply
                if is_failure(reply):
                    # Say what went wrong and stop: waiting on would only hide it.
                    print(f"{reply['type']}: {json.dumps(reply.get('result'))}")
                    raise SystemExit(1)
                print("  (other reply)", reply["type"])
        raise SystemExit(f"no {reply_type} reply")

    try:
        # The daemon announces itself with a pong; requests sent before its subscriber is
        # connected are lost, so ping until a ping is answered.
        pongs = 0
        while pongs < 2:
            requests.send_json({"action": "ping"})
            if replies.poll(300) and replies.recv_json()["type"] == "pong":
                pongs += 1
        print("pong")

        requests.send_json({"action": "scan", "path": {"file": script}})
        # A user's first scan sets up the capture targets (it reads the data libraries), which
        # takes minutes on a busy machine; later scans answer in seconds.
        lineage = receive("df_lineage", timeout=FIRST_SCAN_TIMEOUT)
        graph = json.loads(lineage["result"])
        print("df_lineage:", len(graph.get("objects", [])), "objects")
        recommendations = receive("recommendations")["result"]
        print("recommendations:", len(recommendations))
        for record in recommendations[:5]:
            print(f"  rank {record['rank']}: {record['tamrix_api']} ({record['code_line']})")

        chosen = recommendations[0]
        requests.send_json({"action": "test", "test_id": chosen["test_id"], "path": script,
                            "line_no": chosen["line_no"], "test_config": chosen["content"]})
        outcome = receive("test_result")["result"]
        print("test_result:", outcome["test_name"], "ran:", outcome["test_ran"])

        requests.send_json({"action": "get_logs",
                            "query_args": {"test_name": outcome["test_name"]}})
        logs = receive("test_logs")["result"]
        print("test_logs:", len(logs), "record(s) of", outcome["test_name"])

        assess_the_script(requests, receive, script)

        explain_a_failure(requests, receive)

        requests.send_json({"action": "get_llm_status"})
        print("llm_enabled:", receive("llm_enabled")["llm_enabled"])

        requests.send_json({"action": "exit"})
        status = process.wait(60)
        print("daemon exit status:", status)
        return status
    finally:
        if process.poll() is None:
            process.kill()
        replies.close(linger=0)
        requests.close(linger=0)
        context.term()


def assess_the_script(requests, receive, script):
    """Ask the code assessment agent to review the scanned script; its report comes back as one
    titled section per item. With language models off the daemon answers that no agent is
    available."""
    requests.send_json({"action": "run_assessment_agent", "path": script})
    reply = receive("assessment_result", timeout=600, or_else="assessment_error")
    result = reply["result"]["result"]
    if reply["type"] == "assessment_error":
        if isinstance(result, list):  # a failure: its traceback
            print("assessment_error:", "".join(result))
            raise SystemExit(1)
        print("assessment:", result)
        return
    print("assessment_result:", ", ".join(item["title"] for item in result))


def explain_a_failure(requests, receive):
    """Scan the sample whose missing values enter at a merge, run the missing-data test on its
    last frame and send the root-cause configuration that came back with the failed test."""
    requests.send_json({"action": "scan", "path": {"file": RCA_SAMPLE}})
    receive("df_lineage")
    records = [r for r in receive("recommendations")["result"]
               if r["content"]["name"] == "scan_missing_data"]
    chosen = max(records, key=lambda r: r["line_no"])
    requests.send_json({"action": "test", "test_id": chosen["test_id"], "path": RCA_SAMPLE,
                        "line_no": chosen["line_no"], "test_config": chosen["content"]})
    outcome = receive("test_result")["result"]
    issues = outcome["result"]["issues"]
    print(f"missing-data test on line {chosen['line_no']}:", len(issues), "issue(s)")
    if outcome["rca_config"] is None:
        print("no root-cause configuration: the test found no issue")
        return
    requests.send_json({"action": "rca", "test_id": chosen["test_id"], "path": RCA_SAMPLE,
                        "test_config": chosen["content"], "rca_config": outcome["rca_config"]})
    findings = receive("rca_result")["result"]
    print("rca_result:", len(findings["result"]), "test run(s) along the lineage")
    print(findings["interpretation"])
    subgraph = json.loads(findings["rca_subgraph"])
    print("rca_subgraph:", sorted(o["label"] for o in subgraph["objects"]
                                  if o.get("label", "").isidentifier()))
    propose_a_fix(requests, receive, chosen, outcome)


def propose_a_fix(requests, receive, chosen, outcome):
    """Ask the code-fix agent to repair the code behind the failed test and splice its fix into
    the sample. With language models off the daemon answers that no agent is available."""
    requests.send_json({"action": "run_dsa", "test_id": chosen["test_id"], "path": RCA_SAMPLE,
                        "test_config": chosen["content"], "rca_config": outcome["rca_config"]})
    first = receive("rca_result", or_else="dsa_failure")
    if first["type"] == "dsa_failure":
        print("code fix:", first["result"]["result"])
        return
    fix = receive("dsa_result")["result"]
    print(f"dsa_result: line {fix['originalLine']}: {fix['original']!r} -> {fix['result']!r}"
          f" ({fix['inputTokens']} + {fix['outputTokens']} tokens)")
    from tamrix_helmsy.engine.utils.code_utils import apply_code_fix, verify_code

    with open(RCA_SAMPLE) as sample:
        source = sample.read()
    # The reply's end column lies one past the region's.
    fixed = apply_code_fix(source, fix["result"], fix["originalStartLine"],
                           fix["originalStartColumn"], fix["originalEndLine"],
                           fix["originalEndColumn"] - 1)
    errors = verify_code(fixed)[1]
    print("fixed source parses:", not errors, errors.strip())


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "daemon_sample_script.py")
    sys.exit(main(os.path.abspath(target)))
