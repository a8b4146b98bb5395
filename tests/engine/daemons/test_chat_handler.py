"""The daemon's chat in process: one `llm_chat` turn per call with a recording publisher, the
model configuration read from the test's own `.env` file, the chat agent driven by scripted
models and, for one turn, by pydantic-ai's OpenAI client against a fake service on loopback."""

import asyncio
import json
import os
import time
import uuid
from collections import defaultdict
from types import SimpleNamespace

import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402
from pydantic_ai.messages import ModelRequest, ModelResponse, ToolCallPart, UserPromptPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from fake_model_service import PROXY_VARIABLES, FakeModelService  # noqa: E402
from tamrix_helmsy.engine.daemons.request_handlers import chat_handler as chat  # noqa: E402
from tamrix_helmsy.engine.daemons.request_handlers import handle_run_llm_chat  # noqa: E402
from tamrix_helmsy.engine.daemons.utils import get_or_create_dotenv  # noqa: E402

KEYS = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")
MENU = [{"id": "dsa_plus", "text": "Test and fix my pipeline"},
        {"id": "generate_documentation", "text": "Document my code"},
        {"id": "assess_quality", "text": "Assess my code"},
        {"id": "general_chat", "text": "Something else..."}]
DOC_MENU = [{"id": "generate_documentation:technical",
             "text": "Generate technical documentation for this code"},
            {"id": "generate_documentation:business",
             "text": "Generate business documentation for this code"}]
NO_MODEL = "Failed to start LLM agent: did you set an API key in the settings?"


@pytest.fixture
def dotenv(isolated_user_dirs, monkeypatch):
    """A fresh model configuration over the test's own `.env`: `dotenv(**values)` writes the
    file (a newer modification time each time). The process environment is restored after."""
    saved = dict(os.environ)
    for name in (*KEYS, "TAMRIX_LLM_ENABLED", "OPENAI_BASE_URL", *PROXY_VARIABLES):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(chat, "_model_config", chat.ModelConfig())
    monkeypatch.setattr(chat, "history", defaultdict(list))
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", False)
    path = get_or_create_dotenv()
    stamp = [time.time()]

    def write(**values):
        with open(path, "w") as file:
            file.writelines(f"{name}={value}\n" for name, value in values.items())
        stamp[0] += 10
        os.utime(path, (stamp[0], stamp[0]))
        return path

    yield write
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def turn(recording_publisher):
    """Runs one chat turn in process; gives the replies it published."""
    def run(request, scans=None):
        publisher = recording_publisher()
        asyncio.run(handle_run_llm_chat(action_json=request, scan_results_dict=scans or {},
                                        publisher_socket=publisher))
        return publisher.sent
    return run


def bodies(replies):
    """The replies without their turn id, after checking that all carry the same new one."""
    ids = {reply.pop("id") for reply in replies}
    assert len(ids) == 1 and uuid.UUID(ids.pop()).version == 4
    return replies


ON = {"TAMRIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "dummy"}
BASE = {"type": "llm_chat_response", "filename": "a.py"}


@pytest.mark.parametrize("settings, request_fields, expected", [
    (ON, {"message": "???"}, [{"type": "llm_chat_response", "filename": "???", "message":
                               "No file selected. Open a file first to get recommendations."}]),
    ({"OPENAI_API_KEY": "dummy"}, {"filename": "a.py", "message": "???"},
     [dict(BASE, message=NO_MODEL)]),
    ({"TAMRIX_LLM_ENABLED": "off", "OPENAI_API_KEY": "dummy"},
     {"filename": "a.py", "message": "hello", "option": "general_chat"},
     [dict(BASE, message=NO_MODEL)]),
    ({"TAMRIX_LLM_ENABLED": "1"}, {"filename": "a.py", "message": "???"},
     [dict(BASE, message=NO_MODEL)]),
    (ON, {"filename": "a.py", "message": "???", "option": "dsa_plus"},
     [dict(BASE, message="Welcome to the Tamrix Helmsy Base Chat!\n\nWhat would you like to do?",
           options=MENU)]),
    (ON, {"filename": "a.py", "option": "assess_quality"},
     [dict(BASE, message="Welcome to the Tamrix Helmsy Base Chat!\n\nWhat would you like to do?",
           options=MENU)]),
    (ON, {"filename": "a.py", "message": "go", "option": "generate_documentation"},
     [dict(BASE, message="## Generate Documentation\n\nWhat are you interested in?",
           options=DOC_MENU)]),
    (ON, {"filename": "a.py", "message": "go", "option": "assess_quality"},
     [dict(BASE, message="Scan file first!", export=True, exportName="code-quality.md"),
      dict(BASE, message="What would you like to do?", options=MENU)]),
], ids=["no-file", "switch-unset", "switch-off", "no-key", "menu-ignores-option",
        "menu-without-message", "documentation-menu", "assessment-unscanned"])
def test_turns_answered_without_the_model(turn, dotenv, settings, request_fields, expected):
    dotenv(**settings)
    assert bodies(turn(dict(request_fields, action="llm_chat"))) == expected


@pytest.mark.parametrize("keys, expected", [
    ({}, None),
    ({"OPENAI_API_KEY": ""}, "openai:gpt-4"),
    ({"ANTHROPIC_API_KEY": "k", "OPENAI_API_KEY": "k"}, "openai:gpt-4"),
    ({"ANTHROPIC_API_KEY": "k"}, "anthropic:claude-sonnet-4-5"),
    ({"OPENAI_API_KEY": "k", "AGENT_API_KEY": "k"}, "google-gla:gemini-2.5-pro"),
    ({"ANTHROPIC_API_KEY": "k", "GOOGLE_API_KEY": "k"}, "google-gla:gemini-2.5-pro"),
], ids=["none", "empty-key-counts", "openai-before-anthropic", "anthropic", "agent-key",
        "google-key"])
def test_the_model_follows_the_first_key_present(dotenv, keys, expected):
    dotenv(TAMRIX_LLM_ENABLED="1", **keys)
    assert chat._model_config.get_model_name() == expected


def test_the_configuration_reloads_a_changed_file_and_remakes_a_removed_one(dotenv):
    config = chat._model_config
    path = dotenv(TAMRIX_LLM_ENABLED="1")
    assert config.get_model_name() is None
    os.environ["OPENAI_API_KEY"] = "set-by-hand"  # no reload while the file is unchanged
    assert config.get_model_name() is None
    dotenv(TAMRIX_LLM_ENABLED="1", ANTHROPIC_API_KEY="k")
    assert config.get_model_name() == "openai:gpt-4"
    # a switch turned off in the file takes effect at once
    dotenv(TAMRIX_LLM_ENABLED="0")
    assert config.get_model_name() is None
    dotenv(TAMRIX_LLM_ENABLED="1")
    assert config.get_model_name() == "openai:gpt-4"
    os.remove(path)
    assert config.get_model_name() == "openai:gpt-4"
    assert os.path.exists(path) and os.path.getsize(path) == 0


def scripted_chat(seen):
    """A chat model that records the prompts of each run and answers with one option."""
    def reply(messages, info):
        seen.append([part.content for message in messages if isinstance(message, ModelRequest)
                     for part in message.parts if isinstance(part, UserPromptPart)])
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {
            "message": f"answer {len(seen)}", "options": [{"id": "more", "text": "Tell me more"}]})])
    return FunctionModel(reply)


def test_general_chat_keeps_a_conversation_per_file(turn, dotenv):
    dotenv(**ON)
    seen = []
    with chat.base_agent.override(model=scripted_chat(seen)):
        first = turn({"action": "llm_chat", "filename": "a.py", "message": "hello",
                      "option": "general_chat"})
        turn({"action": "llm_chat", "filename": "a.py", "message": "and then?", "option": "more"})
        turn({"action": "llm_chat", "filename": "b.py", "message": "other file"})
    assert seen == [["hello"], ["hello", "and then?"], ["other file"]]
    assert bodies(first) == [dict(BASE, message="answer 1", suggested_changes=None,
                                  options=[{"id": "more", "text": "Tell me more"}])]
    assert len(chat.history["a.py"]) == 6 and len(chat.history["b.py"]) == 3


def test_a_chat_turn_through_the_openai_client(turn, dotenv):
    answer = {"message": "Your script **loads** data.", "suggested_changes": [
        {"description": "Name it", "old_code": "x = 1", "new_code": "count = 1"}]}
    with FakeModelService(lambda text: answer) as service:
        dotenv(**ON, **service.environment())
        pydantic_ai.models.ALLOW_MODEL_REQUESTS = True
        sent = turn({"action": "llm_chat", "filename": "a.py", "message": "what does it do?"})
    assert bodies(sent) == [dict(BASE, **answer, options=None)]
    request, = service.requests
    assert request["path"] == "/v1/chat/completions" and request["body"]["model"] == "gpt-4"
    assert [tool["function"]["name"] for tool in request["body"]["tools"]] == [
        "assess_quality_tool", "generate_code_documentation_tool", "get_source_code",
        "dsa_plus", "final_result"]


def test_a_failing_pipeline_gives_the_error_reply_after_its_progress(turn, dotenv, tmp_path):
    dotenv(**ON)
    script = tmp_path / "broken.py"
    script.write_text("def broken(:\n")
    before = os.getcwd()
    sent = turn({"action": "llm_chat", "filename": str(script), "message": "go",
                 "option": "dsa_plus"})
    assert os.getcwd() == before
    progress, error = sent[:-1], sent[-1]
    assert [reply["message"] for reply in bodies(progress)] == [
        "# DSA+ Analysis Report\n\n", "## Scanning code...\n\n"]
    assert all(reply["exportName"] == "analyse-code.md" and reply["export"] for reply in progress)
    assert list(error) == ["type", "filename", "error", "traceback"]
    assert error["filename"] == str(script) and "SyntaxError" in error["traceback"]


async def logs_two(deps, log):
    log("first")
    log("second")


async def logs_nothing(deps, log):
    pass


@pytest.mark.parametrize("pipeline, expected", [(logs_two, "first\n\nsecond"),
                                                (logs_nothing, "")], ids=["two", "none"])
def test_the_pipeline_tool_joins_what_the_pipeline_logged(monkeypatch, pipeline, expected):
    monkeypatch.setattr(chat, "run_dsa_plus", pipeline)
    context = SimpleNamespace(deps={"scan_results": None, "filename": "a.py", "doc_type": None})
    assert asyncio.run(chat.dsa_plus(context)) == expected


def test_the_source_tool_reads_notebook_code_cells(tmp_path):
    notebook = tmp_path / "n.ipynb"
    notebook.write_text(json.dumps({"cells": [
        {"cell_type": "code", "source": ["a = 1\n", "b = 2"]},
        {"cell_type": "markdown", "source": ["# title"]},
        {"cell_type": "code", "source": ["c = 3"]}]}))
    context = SimpleNamespace(deps={"scan_results": None, "filename": str(notebook),
                                    "doc_type": None})
    assert chat.get_source_code(context) == "a = 1\nb = 2\nc = 3"


# --- the assessment and documentation tasks over their providers' agents ----------------------

FIELDS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
          "model_and_analysis", "efficiency"]


def answering(output):
    return FunctionModel(lambda messages, info: ModelResponse(
        parts=[ToolCallPart(info.output_tools[0].name, output)]))


@pytest.fixture
def agents(dotenv, tmp_path):
    """Language models on; the assessment and documentation providers hold agents over scripted
    models; `script` is a scanned file and `scans` its stored scan."""
    from tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents import (
        AbstractBaseCodeLoopingAgent,
    )
    from tamrix_helmsy.agent.implementations.pydantic_documentation_agents import (
        PydanticDocumentationAgentProvider,
        PydanticOpenAIDocumentationAgent,
    )
    from tamrix_helmsy.agent.providers import CodeAssessmentProvider
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult

    dotenv(**ON)
    chat._model_config.get_model_name()
    assessment = AbstractBaseCodeLoopingAgent(answering(
        {name: text for name, text in zip(FIELDS, "abcdef")}))
    documentation = PydanticOpenAIDocumentationAgent(api_key="dummy")
    CodeAssessmentProvider._instance = assessment
    PydanticDocumentationAgentProvider._instance = documentation
    script = tmp_path / "s.py"
    script.write_text("x = 1\n")
    with documentation.technical_agent.override(model=answering({"documentation": "# Tech"})), \
            documentation.business_agent.override(model=answering({"documentation": "# Biz"})):
        yield SimpleNamespace(script=str(script), scans={str(script): CodeScannerResult()})
    CodeAssessmentProvider.reset()
    PydanticDocumentationAgentProvider.reset()


MENU_AFTER = {"message": "What would you like to do?", "options": MENU}
REPORT = "# Code quality Report\n\n" + "".join(f"## {heading}\n\n{text}\n\n" for heading, text in zip(
    ["Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
     "Assessment of Models", "Analysis of Performance and Optimization Opportunities"], "abcdef"))


@pytest.mark.parametrize("option, scanned, text, export", [
    ("assess_quality", True, REPORT, "code-quality.md"),
    ("generate_documentation:technical", True, "# Tech", "technical-documentation.md"),
    ("generate_documentation:business", True, "# Biz", "business-documentation.md"),
    ("generate_documentation:business", False, "You need to scan the file first!",
     "business-documentation.md"),
], ids=["assessment", "technical", "business", "documentation-unscanned"])
def test_tasks_publish_their_markdown_then_the_menu(turn, agents, option, scanned, text, export):
    sent = turn({"action": "llm_chat", "filename": agents.script, "message": "go",
                 "option": option}, agents.scans if scanned else {})
    base = {"type": "llm_chat_response", "filename": agents.script}
    assert bodies(sent) == [dict(base, message=text, export=True, exportName=export),
                            dict(base, **MENU_AFTER)]


def test_tasks_answer_what_they_cannot_do(agents, monkeypatch):
    deps = {"scan_results": agents.scans[agents.script], "filename": agents.script,
            "doc_type": None}
    assert asyncio.run(chat.generate_documentation(deps)) == (
        "Please specify documentation type: technical or business")
    monkeypatch.setenv("TAMRIX_LLM_ENABLED", "0")
    assert asyncio.run(chat.assess_quality(deps)) == "Failed to init code assessment agent"
    assert asyncio.run(chat.generate_documentation(deps)) == "Failed to init documentation agent"
    assert asyncio.run(chat.assess_quality(dict(deps, scan_results=None))) == "Scan file first!"
