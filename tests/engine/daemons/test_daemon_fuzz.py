"""Ten thousand malformed or hostile messages, interleaved with pings: each gets its failure
reply or console line, every ping is answered, and the daemon still scans afterwards."""

import json
import random

# (payload, expected reply type or None, console line expected once per message or None)
NOT_JSON = '{"error": "Message is not valid JSON"}'
NOT_DICT = '{"error": "JSON message expected to be a dictionary"}'
NO_ACTION = '{"error": "Expecting string action name in the message"}'


def hostile_messages(tmp_path, rng):
    folder = tmp_path / "a_folder"
    folder.mkdir()
    binary = tmp_path / "binary.py"
    binary.write_bytes(b"\x00\x01\xff" * 50)
    prose = tmp_path / "prose.txt"
    prose.write_text("this is plainly not python (\n")
    paths = [str(tmp_path / "missing.py"), str(folder), "/dev/null", "/dev/zero",
             str(binary), str(prose), "relative/../../missing.py", "", "x" * 5000]
    huge = "h" * 1_000_000

    def pick():
        kind = rng.randrange(15)
        if kind == 0:
            return rng.choice([b"{not json", b"\xff\xfe\x00", b"", b"[1, 2"]), None, NOT_JSON
        if kind == 1:
            return rng.choice([["ping"], 5, "scan", None, 1.5, [{"action": "ping"}]]), None, NOT_DICT
        if kind == 2:
            return rng.choice([{}, {"action": 5}, {"action": None}, {"action": ["scan"]},
                               {"action": {"a": 1}}, {"path": "x"}]), None, NO_ACTION
        if kind == 3:
            name = rng.choice(["Ping", "SCAN", "drop_tables", "../exit", "exit ", "é" * 40])
            return {"action": name}, None, f"Unknown action: {name}"
        if kind == 4:
            return {"action": "scan", "path": {"file": rng.choice(paths)}}, "scan_failure", None
        if kind == 5:
            return {"action": "scan", "path": rng.choice([None, "x.py", 3, [], {"workspace": "/"}])
                    }, "scan_failure", None
        if kind == 6:
            return {"action": "scan", "path": {"file": rng.choice([3, ["a"], {"b": 1}, True])}
                    }, "scan_failure", None
        if kind == 7:
            return {"action": "scan_cell", "cellId": rng.choice([None, "", 0, "c1"]),
                    "code": rng.choice(["", None]), "filename": "nb.ipynb"}, "scan_cell_failure", None
        if kind == 8:
            return {"action": "scan_cell", "cellId": "c1", "code": "x = 1",
                    "filename": rng.choice(paths[:3])}, "scan_failure", None
        if kind == 9:
            return {"action": "test", "test_id": rng.choice(["t", 5, ["l"], None, {"d": 1}]),
                    "path": rng.choice(paths + [None, 7, ["p"]]), "line_no": "x",
                    "test_config": rng.choice([None, 3, {"alias": "a"}, {"name": "z_score"}])
                    }, "test_failure", None
        if kind == 10:
            return {"action": "rca", "test_id": "r", "path": rng.choice(paths + [None, 1]),
                    "test_config": {}, "rca_config": rng.choice([None, {}, "x"])}, "rca_failure", None
        if kind == 11:
            action, reply = rng.choice([("run_dsa", "dsa_failure"),
                                        ("run_assessment_agent", "assessment_error"),
                                        ("llm_chat", "llm_chat_response")])
            return {"action": action, "path": 3, "filename": ["f"]}, reply, None
        if kind == 12:
            return {"action": "get_logs", "query_args": rng.choice(
                [None, [], "x", {"no_such_column": 1}, {"test_name_zz": 2}])}, None, "Request 'get_logs' failed"
        if kind == 13:
            # A settings request lacking or mistyping a field changes nothing and says so; the
            # status follows as for any settings request.
            request = {"action": "update_LLM_config", "enableLLMIntegration": True,
                       "apiKey": "k", "provider": "openai"}
            field = rng.choice(["enableLLMIntegration", "apiKey", "provider"])
            if rng.random() < 0.5:
                del request[field]
            else:
                request[field if field != "enableLLMIntegration" else "apiKey"] = rng.choice(
                    [None, 3, ["k"], {"k": 1}])
            return request, "llm_enabled", "LLM settings not changed"
        return {"action": rng.choice(["logout", "getAuthenticationState"])}, "authenticated", None

    messages = [pick() for _ in range(10_000)]
    # A few huge fields: a huge ping is still a ping, a huge unknown action is still unknown.
    for i in range(0, 10_000, 2_000):
        messages[i] = ({"action": "ping", "pad": huge}, "pong", None)
        messages[i + 1] = ({"action": huge[:200_000]}, None, "Unknown action: h")
    return messages


def test_ten_thousand_hostile_messages(start_daemon, tmp_path, no_secret):
    rng = random.Random(20240518)
    messages = hostile_messages(tmp_path, rng)
    peer = start_daemon()
    chunk = 40  # stays far below the sockets' high-water marks
    for start in range(0, len(messages), chunk):
        batch = messages[start:start + chunk]
        for payload, _, _ in batch:
            if isinstance(payload, bytes):
                peer.send_raw(payload)
            else:
                peer.send(payload)
        peer.send({"action": "ping"})
        got = [r["type"] for r in peer.until("pong", timeout=120)]
        pongs_in_batch = sum(1 for _, reply, _ in batch if reply == "pong")
        while got.count("pong") < pongs_in_batch + 1:
            got += [r["type"] for r in peer.until("pong", timeout=120)]
        expected = [reply for _, reply, _ in batch if reply is not None] + ["pong"]
        assert got == expected, (start, got, expected)
    console = peer.console()
    lines = console.splitlines()
    for marker in (NOT_JSON, NOT_DICT, NO_ACTION):
        assert lines.count(marker) == sum(1 for _, _, line in messages if line == marker)
    for _, _, line in messages:
        if line is not None and line not in (NOT_JSON, NOT_DICT, NO_ACTION):
            assert line in console

    script = tmp_path / "after.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1.0, None, 3.0]})\n")
    peer.send({"action": "scan", "path": {"file": str(script)}})
    assert peer.until("df_lineage")[-1]["scan_error"] is None
    assert peer.until("recommendations")[-1]["result"]
    assert peer.exit() == 0
    no_secret(console, peer.replies)
