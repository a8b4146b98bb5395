"""The daemon's `run_dsa` request: the code-fix agent asked for a fix of the code behind a failed
test, in process with a recording publisher and end to end with the daemon in a subprocess, the
model served by a fake OpenAI service on loopback."""

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import astroid
import pandas as pd
import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402

from fake_model_service import (  # noqa: E402
    PROXY_VARIABLES,
    FakeModelService,
    code_fix_answer,
)
from tamrix_helmsy.agent.implementations import PydanticCodeFixAgentProvider  # noqa: E402
from tamrix_helmsy.engine.daemons.request_handlers import handle_run_dsa  # noqa: E402

def report_answer(text):
    """Answers an assessment batch with a report of six sections."""
    return {name: "Looks fine." for name in (
        "summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
        "model_and_analysis", "efficiency")}


LLM_VARIABLES = ("TAMRIX_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY",
                 "ANTHROPIC_API_KEY", "OPENAI_BASE_URL", *PROXY_VARIABLES)


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))


@pytest.fixture
def llm(monkeypatch):
    """Language models on, through the OpenAI client pointed at `service`."""
    for name in LLM_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    PydanticCodeFixAgentProvider.reset()

    def switch_on(service):
        for name, value in service.environment().items():
            monkeypatch.setenv(name, value)
        monkeypatch.setenv("TAMRIX_LLM_ENABLED", "1")
        monkeypatch.setenv("OPENAI_API_KEY", "dummy-key")
        monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)

    yield switch_on
    PydanticCodeFixAgentProvider.reset()


SOURCE = "import pandas as pd\nfirst = load()\nsecond = first.copy()\n"


def analysed(with_nodes):
    """A scan result of two frames with mostly missing values, and the missing-data test's
    request on the second."""
    from tamrix_helmsy.engine.entities.scanner import DataframeState
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult
    from tamrix_helmsy.engine.rca import RCAConfigTestPool
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    nodes = astroid.parse(SOURCE).body[1:] if with_nodes else [None, None]
    frame = pd.DataFrame({"v": [None] * 16 + [1.0] * 4}, dtype="Float64")
    first = DataframeState(value=frame, names={"first"}, line_no=2, func_stack=("main",),
                           node=nodes[0] and nodes[0].value)
    second = DataframeState(value=frame.copy(), names={"second"}, line_no=3,
                            func_stack=("main",), parent={first},
                            node=nodes[1] and nodes[1].value)
    result = CodeScannerResult()
    result.add_result(first)
    result.add_result(second)
    result.imports = "import pandas as pd"
    test = next(t for t in ConfigTestPool().list_all_configs if t.alias == "scan_missing_data")
    test_config = test.model_copy(update={"parameters": {
        "dataset": second.object_id, "threshold": 0.6, "features": None}}).to_dict()
    config = json.loads(RCAConfigTestPool()["scan_missing_data"].rca_config.model_dump_json())
    return result, {"action": "run_dsa", "test_id": "d1", "test_config": test_config,
                    "rca_config": config}


def run(request, scan_results):
    publisher = Publisher()
    asyncio.run(handle_run_dsa(action_json=request, scan_results_dict=scan_results,
                               publisher_socket=publisher))
    return publisher.sent


def test_without_language_models_one_failure_and_nothing_else(llm, capsys):
    sent = run({"action": "run_dsa", "test_id": "t9", "path": "p.py", "test_config": {},
                "rca_config": {}}, {})
    assert sent == [{"type": "dsa_failure", "result": {
        "state": "error", "result": "LLM agent not available", "test_id": "t9",
        "filename": "p.py"}}]
    assert capsys.readouterr().out.strip().splitlines() == ["DSA Exception on : t9"]


@pytest.mark.usefixtures("fresh_engine_session", "fresh_library_session")
def test_failures_before_and_after_the_analysis(llm, tmp_path):
    with FakeModelService(code_fix_answer()) as service:
        llm(service)
        request = {"action": "run_dsa", "test_id": "t", "path": "never.py", "test_config": {},
                   "rca_config": {}}
        sent = run(request, {"known.py": None})
        assert sent == [{"type": "dsa_failure", "result": {
            "state": "error", "result": "'never.py'", "test_id": "t"}, "filename": "never.py"}]
        assert run(dict(request, path="known.py"), {"known.py": None})[0]["result"]["result"] == (
            "Scan results not found for file")
        # the analysis reaches no captured code: answered without asking the model
        script = tmp_path / "s.py"
        script.write_text(SOURCE)
        result, request = analysed(with_nodes=False)
        sent = run(dict(request, path=str(script)), {str(script): result})
    assert [m["type"] for m in sent] == ["rca_result", "dsa_failure"]
    assert sent[1]["result"]["result"].startswith("No code region was found for the root causes")
    assert service.requests == []


@pytest.mark.usefixtures("fresh_engine_session", "fresh_library_session")
def test_the_first_fix_with_its_region_and_tokens(llm, tmp_path):
    with FakeModelService(code_fix_answer(lambda code: code + ".fillna(0)")) as service:
        llm(service)
        script = tmp_path / "s.py"
        script.write_text(SOURCE)
        result, request = analysed(with_nodes=True)
        sent = run(dict(request, path=str(script)), {str(script): result})
    assert [m["type"] for m in sent] == ["rca_result", "dsa_result"], sent
    reply = sent[1]
    assert list(reply) == ["type", "result", "filename"] and reply["filename"] == str(script)
    fix = reply["result"]
    assert list(fix) == ["state", "test_id", "result", "original", "originalLine",
                         "originalStartLine", "originalStartColumn", "originalEndLine",
                         "originalEndColumn", "description", "inputTokens", "outputTokens"]
    assert (fix["state"], fix["test_id"], fix["inputTokens"], fix["outputTokens"]) == (
        "completed", "d1", 120, 30)
    assert fix["original"] in ("load()", "first.copy()")
    line = SOURCE.splitlines()[fix["originalLine"] - 1]
    assert fix["originalLine"] == fix["originalStartLine"]
    start, end = fix["originalStartColumn"], fix["originalEndColumn"]
    assert line[start:end - 1] == fix["original"]  # the end column is sent one further
    assert fix["result"] == fix["original"] + ".fillna(0)"


# --- end to end: the example client's road, as the README tells it ---------------------------


@pytest.mark.usefixtures("seeded_capture_targets")
def test_the_example_client_gets_a_fix_that_splices_and_parses(daemon_env, no_secret):
    project = Path(__file__).parents[3]
    fix = code_fix_answer(lambda code: code.replace("'left'", "'inner'"))
    with FakeModelService(lambda text: report_answer(text) if "Current Report:" in text
                          else fix(text)) as service:
        env = dict(daemon_env, TAMRIX_LLM_ENABLED="1", OPENAI_API_KEY="dummy-key-1234",
                   **service.environment())
        for name in PROXY_VARIABLES:
            env.pop(name, None)
        run = subprocess.run([sys.executable, "examples/daemon_client.py"], env=env,
                             cwd=project, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "rca_result:" in run.stdout
    line = next(line for line in run.stdout.splitlines() if line.startswith("dsa_result: "))
    assert "how='inner'" in line and "(120 + 30 tokens)" in line
    assert "fixed source parses: True" in run.stdout
    assert ("assessment_result: summary, immediate_fixes, lineage_review, "
            "code_quality_and_maintain, model_and_analysis, efficiency") in run.stdout
    assessments = [r for r in service.requests if "Current Report:" in json.dumps(r["body"])]
    assert assessments
    request, = [r for r in service.requests if r not in assessments]
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["authorization"] == "Bearer dummy-key-1234"
    no_secret(run.stdout, run.stderr)
