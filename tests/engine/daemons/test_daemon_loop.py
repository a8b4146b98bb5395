"""The message loop in process, on an in-process ZeroMQ pair: failures outside every guard
and failing polling callbacks do not end it."""

import asyncio
import json
import time

import pytest
import zmq

from tamrix_helmsy.engine.daemons import request_handlers
from tamrix_helmsy.engine.daemons.full.daemon import ExitProgram, driver, handle_message
from tamrix_helmsy.engine.daemons.utils import DaemonContext


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))


@pytest.fixture
def served():
    """Runs the driver over the given requests, queued before it starts, and gives the
    replies."""
    context = zmq.Context()
    sockets = []

    def run(daemon_context, *requests):
        pub = context.socket(zmq.PUB)
        pub.bind("inproc://requests")
        sub = context.socket(zmq.SUB)
        sub.connect("inproc://requests")
        sub.setsockopt_string(zmq.SUBSCRIBE, "")
        sockets.extend([pub, sub])
        time.sleep(0.2)
        for request in requests:
            pub.send_json(request)
        asyncio.run(driver(daemon_context, sub))
        return daemon_context.publisher.sent

    yield run
    for socket in sockets:
        socket.close(linger=0)
    context.term()


def test_failures_outside_the_handlers_are_answered_and_the_loop_goes_on(served, monkeypatch,
                                                                         capsys):
    def exits(**kwargs):
        raise SystemExit(2)

    def broken_factory():
        raise RuntimeError("no repository")

    monkeypatch.setattr(request_handlers, "handle_run_test", exits, raising=False)
    context = DaemonContext(publisher=Publisher(), telemetry=None,
                            test_recommender_factory=broken_factory)
    replies = served(context,
                     {"action": "test", "test_id": "t", "path": "p.py"},
                     {"action": "scan", "path": {"file": "a.py"}},
                     {"action": "get_logs", "query_args": {"no_such_column": 1}},
                     {"action": "logout"},
                     {"action": "ping"},
                     {"action": "exit"})
    assert [r["type"] for r in replies] == ["pong", "test_failure", "scan_failure",
                                            "authenticated", "pong"]
    assert replies[1] == {"type": "test_failure", "result": "2", "test_id": "t",
                          "filename": "p.py"}
    assert replies[2]["result"] == "no repository" and replies[2]["filename"] == "a.py"
    assert replies[3] == {"type": "authenticated", "user": None}
    out = capsys.readouterr().out
    assert "Request 'get_logs' failed" in out
    assert out.rstrip().endswith("BYE!")


def test_a_failing_polling_callback_is_dropped(served, capsys):
    calls = []

    def fails(ctx):
        calls.append("fails")
        raise ValueError("broken login wait")

    def keeps(ctx):
        calls.append("keeps")

    context = DaemonContext(publisher=Publisher(), telemetry=None)
    context.add_polling_callback(fails)
    context.add_polling_callback(keeps)
    served(context, {"action": "ping"}, {"action": "ping"}, {"action": "exit"})
    assert calls[:3] == ["fails", "keeps", "keeps"] and calls.count("fails") == 1
    assert context._callbacks == [keeps]
    assert "Polling callback failed and was removed: ValueError: broken login wait" in (
        capsys.readouterr().out)


def test_handle_message_envelope(capsys):
    context = DaemonContext(publisher=Publisher(), telemetry=None)

    async def run(message):
        await handle_message(message, context)

    for message in (["ping"], {"action": None}, {"action": "Ping"}):
        asyncio.run(run(message))
    with pytest.raises(ExitProgram):
        asyncio.run(run({"action": "exit"}))
    assert capsys.readouterr().out.splitlines() == [
        '{"error": "JSON message expected to be a dictionary"}',
        '{"error": "Expecting string action name in the message"}',
        "Received Message 'Ping'", "Unknown action: Ping", "Received Message 'exit'", "BYE!"]
    assert context.publisher.sent == []
