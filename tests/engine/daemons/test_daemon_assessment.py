"""The daemon's `run_assessment_agent` request: the code assessment agent's review of a scanned
file, in process with a recording publisher and a scripted model, and end to end with the daemon
in a subprocess, the model served by a fake OpenAI service on loopback."""

import json

import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from fake_model_service import PROXY_VARIABLES, FakeModelService  # noqa: E402
from tamrix_helmsy.agent.implementations.code_assessment_agents import (  # noqa: E402
    AbstractBaseCodeLoopingAgent,
)
from tamrix_helmsy.agent.providers import CodeAssessmentProvider  # noqa: E402
from tamrix_helmsy.engine.daemons.request_handlers import handle_code_assessment  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

TITLES = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
          "model_and_analysis", "efficiency"]
LLM_VARIABLES = ("TAMRIX_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY",
                 "ANTHROPIC_API_KEY")


def report_answer(text):
    return {title: f"{title} of {text.count('Batch Line Numbers')} batch" for title in TITLES}


@pytest.fixture
def assess(recording_publisher):
    """Runs the handler on a request for `path` over the given scan results; gives the sent
    messages."""
    def run(path, scan_results):
        publisher = recording_publisher()
        handle_code_assessment(action_json={"action": "run_assessment_agent", "path": path},
                               scan_results_dict=scan_results, publisher_socket=publisher)
        return publisher.sent
    return run


@pytest.fixture
def provider(monkeypatch):
    """Language models off, and a way to put a scripted agent in the provider (switching them
    on); the prompts the agent received are collected."""
    for name in LLM_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    prompts = []

    def respond(messages, info):
        prompt = next(p.content for m in messages for p in m.parts
                      if isinstance(p, UserPromptPart))
        prompts.append(prompt)
        if "RAISE" in prompt:
            raise RuntimeError("model service down")
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name,
                                                 report_answer(prompt))])

    def scripted():
        monkeypatch.setenv("TAMRIX_LLM_ENABLED", "1")
        monkeypatch.setattr(CodeAssessmentProvider, "_instance",
                            AbstractBaseCodeLoopingAgent(FunctionModel(respond)))
        return prompts

    return scripted


def test_without_language_models_one_reply_and_nothing_read(provider, assess, capsys):
    class Untouchable(dict):
        def __getitem__(self, key):
            raise AssertionError("scan results read")

    assert assess("nowhere.py", Untouchable()) == [{
        "type": "assessment_error", "result": {"state": "error",
                                               "result": "LLM agent not available"},
        "filename": "nowhere.py"}]
    assert capsys.readouterr().out.splitlines() == ["Assessment exception on : nowhere.py"]


def test_the_report_as_titled_items(provider, assess, tmp_path, capsys):
    prompts = provider()
    script = tmp_path / "s.py"
    script.write_text("x = 1\n")
    path = str(script) + "/../s.py"  # echoed exactly as sent
    sent = assess(path, {path: CodeScannerResult()})
    assert sent == [{"type": "assessment_result", "result": {
        "state": "completed", "test_id": path,
        "result": [{"title": t, "body": f"{t} of 1 batch"} for t in TITLES]},
        "filename": path}]
    assert "Code Snippet:\n            x = 1\n" in prompts[0]
    assert capsys.readouterr().out.splitlines() == ["Making query to Assessment Agent",
                                                    "Response from agent received"]


def test_a_notebook_is_assessed_on_its_code_cells(provider, assess, tmp_path):
    prompts = provider()
    notebook = tmp_path / "n.ipynb"
    notebook.write_text(json.dumps({"cells": [
        {"cell_type": "code", "source": ["a = 1\n", "b = 2"]},
        {"cell_type": "markdown", "source": ["# title"]},
        {"cell_type": "code", "source": ["c = 3"]}]}))
    assert assess(str(notebook), {str(notebook): CodeScannerResult()})[0]["type"] == (
        "assessment_result")
    assert "Code Snippet:\n            a = 1\nb = 2\nc = 3\n\n" in prompts[0]


@pytest.mark.parametrize("case, last_line", [
    ("never-scanned", "KeyError: 'other.py'\n"),
    ("null-entry", "ValueError: Scan results not found for file\n"),
    ("model-fails", "RuntimeError: model service down\n"),
], ids=lambda case: case if isinstance(case, str) and "\n" not in case else "")
def test_failures_are_replies_with_the_traceback(provider, assess, tmp_path, capsys, case, last_line):
    provider()
    script = tmp_path / "p.py"
    script.write_text("RAISE = 1\n")
    path = {"never-scanned": "other.py"}.get(case, str(script))
    stored = {str(script): None if case == "null-entry" else CodeScannerResult()}
    reply, = assess(path, stored)
    assert list(reply) == ["type", "result", "filename"]
    assert (reply["type"], reply["filename"], reply["result"]["state"]) == (
        "assessment_error", path, "error")
    trace = reply["result"]["result"]
    assert isinstance(trace, list) and trace[-1] == last_line
    if case == "model-fails":  # raised in the agent library: its frames are shown
        assert trace[0].startswith("Traceback") and len(trace) > 2
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == [f"Assessment Exception on : {path}",
                        "Exception: " + last_line.split(": ", 1)[1].strip()]
    assert stored[str(script)] is None or isinstance(stored[str(script)], CodeScannerResult)


# --- end to end: the daemon in a subprocess over the OpenAI client ----------------------------


@pytest.mark.usefixtures("seeded_capture_targets")
def test_the_daemon_assesses_a_scanned_file_and_goes_on(start_daemon, daemon_env, tmp_path):
    with FakeModelService(report_answer) as service:
        env = dict(daemon_env, TAMRIX_LLM_ENABLED="1", OPENAI_API_KEY="dummy-key-4321",
                   **service.environment())
        for name in PROXY_VARIABLES:
            env.pop(name, None)
        peer = start_daemon(env)
        script = tmp_path / "assessed.py"
        script.write_text("import pandas as pd\n"
                          "frame = pd.DataFrame({'a': [1.0, None, 3.0]})\n"
                          + "".join(f"x{i} = {i}\n" for i in range(60)))
        peer.send({"action": "scan", "path": {"file": str(script)}})
        assert peer.until("df_lineage")[-1]["scan_error"] is None
        peer.until("recommendations")
        for _ in range(2):  # the second request runs on the same worker and its loop
            peer.send({"action": "run_assessment_agent", "path": str(script)})
            reply = peer.until("assessment_result", timeout=120)[-1]
            assert reply["filename"] == reply["result"]["test_id"] == str(script)
            assert [item["title"] for item in reply["result"]["result"]] == TITLES
        peer.send({"action": "run_assessment_agent", "path": str(tmp_path / "unscanned.py")})
        failure = peer.until("assessment_error")[-1]
        assert failure["result"]["result"][-1].startswith("KeyError: ")
        peer.send({"action": "ping"})
        assert peer.until("pong")
        assert peer.exit() == 0
    assert len(service.requests) == 4  # two batches per review
    request = service.requests[0]
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["authorization"] == "Bearer dummy-key-4321"
    assert "Batch Line Numbers: 1 to 50" in json.dumps(request["body"])
