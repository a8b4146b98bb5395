"""The Google documentation agent: section notes then the documentation in three model runs, its
prompts, the key nodes of a scan, its provider, and one run through the Google client against a
fake generate-content service on loopback."""

import json
from http.server import BaseHTTPRequestHandler

import pandas as pd
import pytest

pytest.importorskip("pydantic_ai")
pytest.importorskip("IPython")

import pydantic_ai.models  # noqa: E402
from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from tamrix_helmsy.agent.base_agent_h import BaseAgent  # noqa: E402
from tamrix_helmsy.agent.implementations import documentation_looping_agent as doc  # noqa: E402
from tamrix_helmsy.engine.entities.scanner import DataframeState  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

KEY = "google-secret-123"


@pytest.fixture
def env(llm_environment):
    llm_environment.setattr(doc.PydanticAIAgentProvider, "_instance", None)
    return llm_environment


@pytest.fixture
def shown(monkeypatch):
    messages = []
    monkeypatch.setattr(doc, "display", messages.append)
    return messages


def answering(prompts):
    """One function model for every agent: notes for the section agent, the documentation for
    the final one; the list collects every user prompt."""

    def respond(messages, info):
        prompt = next(p.content for m in messages for p in m.parts if isinstance(p, UserPromptPart))
        prompts.append(prompt)
        tool = info.output_tools[0]
        if "technical" in tool.parameters_json_schema["properties"]:
            args = {"technical": "tech doc", "business": "biz doc"}
        else:
            args = {"documentation": f"notes {len(prompts)}"}
        return ModelResponse(parts=[ToolCallPart(tool.name, args)])

    return FunctionModel(respond)


@pytest.fixture
def offline(monkeypatch):
    prompts = []
    model = answering(prompts)
    monkeypatch.setattr(doc, "GoogleModel", lambda name, provider, settings: model)
    return prompts


def chain_scan():
    a = DataframeState(value=pd.DataFrame({"a": [1]}), names={"a"}, line_no=1, func_stack=("m",))
    b = DataframeState(value=pd.DataFrame({"b": [1]}), names={"b"}, line_no=2, func_stack=("m",))
    c = DataframeState(value=pd.DataFrame({"c": [1]}), names={"c"}, line_no=3, func_stack=("m",))
    b.parent.add(a), a.children.add(b), c.parent.add(b), b.children.add(c)
    scan = CodeScannerResult()
    for state in (a, b, c):
        scan.add_result(state)
    return scan, (a, b, c)


def test_query_writes_notes_then_the_documentation(env, offline, shown):
    agent = doc.DocumentationLoopingAgent(KEY)
    assert isinstance(agent, BaseAgent) and agent.max_query_retries == 1
    code = "x = {'a': 1}\n\n    y = \"q\""
    result, notes = agent.query(code, CodeScannerResult())
    assert (result.output.technical, result.output.business) == ("tech doc", "biz doc")
    assert notes == {"Technical": "notes 1", "Businesss": "notes 2"}
    assert len(offline) == 3 and shown == ["Running Technical Query", "Running Business Query"]
    eight = " " * 8
    assert offline[0] == (
        f"\n{eight}Documentation Section: Technical Layer\n\n{eight}Focus on reviewing:\n"
        + "".join(f"{' ' * 12}{item}\n" for item in ("- Data transformations",
                                                      "- Table structures",
                                                      "- Code dependencies", "- Job schedules",
                                                      "- Model details"))
        + f"\n{eight}Code:\n{eight}{code}\n\n{eight}Metadata from key nodes in code scan:\n"
        f"{eight}[]\n\n{eight}Remember to keep all comments on the topic stated above, multiple "
        "other sections are being written so there is no need to comment on anything else.\n"
        f"{eight}")
    assert offline[2] == (f"\n{eight}The full code for context:\n{eight}{code}\n\n{eight}All of "
                          f"the restuts for each heading in dictionary format:\n{eight}"
                          f"{notes!r}\n{eight}")
    result, _ = agent.feedback_query(code, CodeScannerResult(), "Shorter, please.")
    assert offline[-1].endswith(
        f"\n\n\n{eight}The user has previosuly run this workflow and said they weren't happy with "
        "the output. They provided the following feedback on the documentation generated last "
        f"time:\n{eight}Shorter, please.\n\n{eight}Please update the documentation based on this "
        f"feedback.\n{eight}")


def test_key_nodes_and_unknown_sections(env, offline, shown):
    scan, (a, b, c) = chain_scan()
    builder = doc._DocumentaionBuilderGoogleAgent(KEY, system_prompt="")
    assert builder.agent._system_prompts == (doc._DocumentaionBuilderGoogleAgent._system_prompt,)
    nodes = builder._get_terminal_nodes(scan)
    assert nodes == [a.metadata_json, c.metadata_json]
    assert builder._choose_query("x", [], "governance") is None
    assert shown == ["Error: Section - governance Not Found"]
    assert doc._DocumentaionBuilderGoogleAgent._system_prompt.startswith(
        "\nYou are a meticulous data science assistant.")
    assert doc.DocumentationLoopingAgent._system_prompt.endswith(
        "- Feedback has been provided for the Technical, Busienss, and Governance Layers.\n")


def test_the_key_appears_in_no_text(env, offline):
    agent = doc.DocumentationLoopingAgent(KEY)
    assert agent.api_key == KEY
    assert KEY not in repr(agent) and KEY not in str(vars(agent))


@pytest.mark.parametrize("switch", [None, "0", "false", " OFF "], ids=["unset", "0", "false", "off"])
def test_the_provider_is_off_with_the_switch_off(env, switch):
    if switch is not None:
        env.setenv("TAMRIX_LLM_ENABLED", switch)
    env.setenv("GOOGLE_API_KEY", KEY)
    assert doc.PydanticAIAgentProvider.get_instance() is None


def test_the_provider_builds_once_a_key_is_set(env):
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv("OPENAI_API_KEY", "other")
    assert doc.PydanticAIAgentProvider.get_instance() is None
    env.setenv("GOOGLE_API_KEY", KEY)
    agent = doc.PydanticAIAgentProvider.get_instance()
    assert isinstance(agent, doc.DocumentationLoopingAgent) and agent.api_key == KEY
    env.setenv("GOOGLE_API_KEY", "newer")
    assert doc.PydanticAIAgentProvider.get_instance() is agent


class FakeGemini(BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the handler's protocol name)
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.requests.append((self.path, self.headers.get("x-goog-api-key")))
        declaration = body["tools"][0]["functionDeclarations"][0]
        properties = json.dumps(declaration)
        args = ({"technical": "T", "business": "B"} if "technical" in properties
                else {"documentation": "N"})
        reply = {"candidates": [{"content": {"role": "model", "parts": [
            {"functionCall": {"name": declaration["name"], "args": args}}]},
            "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 1,
                              "totalTokenCount": 2},
            "modelVersion": "gemini-2.5-pro"}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def test_a_run_through_the_google_client_reaches_the_loopback_fake(env, shown, loopback):
    server = loopback(FakeGemini)
    env.setenv("GOOGLE_GEMINI_BASE_URL", f"http://127.0.0.1:{server.server_address[1]}/")
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv("GOOGLE_API_KEY", KEY)
    agent = doc.PydanticAIAgentProvider.get_instance()
    env.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
    result, notes = agent.query("print(1)", CodeScannerResult())
    assert (result.output.technical, result.output.business) == ("T", "B")
    assert notes == {"Technical": "N", "Businesss": "N"}
    assert len(server.requests) == 3
    assert all(path.endswith("/models/gemini-2.5-pro:generateContent") and key == KEY
               for path, key in server.requests)
