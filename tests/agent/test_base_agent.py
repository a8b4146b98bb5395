"""The single-region code-fix agent: construction, its two instructions, the validator, and
queries through pydantic-ai's function model and through the real OpenAI client against a fake
chat service on loopback."""

import asyncio
import inspect
import json
from http.server import BaseHTTPRequestHandler
from types import SimpleNamespace

import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402
from pydantic_ai import ModelRetry, RunContext, UnexpectedModelBehavior  # noqa: E402
from pydantic_ai.messages import ModelResponse, RetryPromptPart, ToolCallPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402
from pydantic_ai.models.test import TestModel  # noqa: E402

from tamrix_helmsy.agent import base_agent  # noqa: E402
from tamrix_helmsy.agent.base_agent import (  # noqa: E402
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
    InvalidPythonCodeError,
)
from tamrix_helmsy.agent.prompts import PydanticPrompt, get_prompt  # noqa: E402

SOURCE = "import pandas as pd\ndf = pd.DataFrame({'a': [1, None]})\nclean = df.dropna()\n"
TEST = {"test_name": "missing_values", "description": "Checks for missing values",
        "dataset_object_id": 7, "model_object_id": "m1",
        "results_summary": {"features": (["a"], None), "measure": ("null_ratio",),
                            "value": 0.5, "thresholds": [0, 0.1]},
        "terminal_features_set": {"a"}, "features_grouped": True}
DATASET = {"id": "s7", "object_id": "7", "variable_names": ["df"],
           "table": {"number_of_rows": 2, "number_of_columns": 1},
           "columns": {"a": {"dtype": "float64", "number_of_nulls": 1, "number_of_unique": 1}}}


def context(test=TEST, source=SOURCE):
    # The region is "df.dropna()" on line 3.
    return FullCodeContext(source, 3, 8, 3, 19, test, DATASET)


class Recording(AbstractCodeFixAgent):
    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.calls.append((model_name, settings))
        return TestModel()

    def get_default_model_name(self):
        return "fake-default"

    def get_provider_name(self):
        return "fake"


def scripted(*codes):
    requests = []

    def respond(messages, info):
        requests.append(messages)
        code = codes[min(len(requests), len(codes)) - 1]
        args = {"fixed_code": code, "fix_description": "fill"}
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, args)])

    return FunctionModel(respond), requests


def retries(messages):
    return [p.content for m in messages for p in getattr(m, "parts", ())
            if isinstance(p, RetryPromptPart)]


def test_construction():
    agent = Recording("k", model_name="")
    assert agent.calls == [("fake-default", {"temperature": 0.0})]
    assert agent.agent._system_prompts == (get_prompt("system_prompt"),)
    assert agent.agent._max_output_retries == 2
    given = Recording("k", "m", "be brief", 0, 0.7)
    assert given.calls == [("m", {"temperature": 0.7})]
    assert given.agent._system_prompts == ("be brief",) and given.agent._max_output_retries == 0
    assert base_agent.__doc__ == ("A module for implementing code fix agents that use AI models "
                                  "to fix Python code.")
    assert list(CodeFixOutput.model_fields) == ["fixed_code", "fix_description"]
    assert not hasattr(base_agent, "MAX_AGENT_RETRIES")
    for name in ("summarize_test_metadata", "summarize_dataset_metadata"):
        ctx = inspect.signature(getattr(AbstractCodeFixAgent, name)).parameters["ctx"]
        assert ctx.annotation == RunContext[FullCodeContext]
    assert inspect.iscoroutinefunction(AbstractCodeFixAgent.validate_output)

    class NoProvider(AbstractCodeFixAgent):
        get_model = Recording.get_model
        get_default_model_name = Recording.get_default_model_name

    with pytest.raises(TypeError):
        NoProvider("k")


def test_the_two_instructions():
    agent = Recording("k")
    deps = SimpleNamespace(deps=context())
    story = agent.summarize_test_metadata(deps).split("\n")
    assert story[:5] == ["The test **missing_values** was executed.",
                         "It is designed to: Checks for missing values",
                         "The test was run on the dataset with ID **7**.",
                         "The test involved a model identified as **m1**.", ""]
    assert "The issue is associated with the following features: ['a']." in story
    assert not any("grouped" in line for line in story)
    data = agent.summarize_dataset_metadata(deps)
    assert data.startswith("The dataset with ID **s7** (object ID 7) was used in this analysis.")
    assert "<" not in data and "- **a** (dtype: `float64`):" in data
    # A results summary that is not a mapping has no findings to describe.
    text = agent.summarize_test_metadata(SimpleNamespace(deps=context(
        {"test_name": "t", "results_summary": "incompatible tables"})))
    assert "No specific features were flagged by the test." in text
    assert "ID **None**" in text


def validate(ctx, output):
    return asyncio.run(AbstractCodeFixAgent.validate_output(SimpleNamespace(deps=ctx), output))


def test_the_validator():
    good = CodeFixOutput(fixed_code="df.fillna(0)", fix_description="d")
    assert validate(context(), good) is good
    with pytest.raises(ModelRetry) as caught:
        validate(context(), CodeFixOutput(fixed_code="df.fillna((", fix_description="d"))
    assert caught.value.message == ("Syntax error on line 1: '(' was never closed. Please fix "
                                    "the Python syntax and try again.")
    assert isinstance(caught.value.__cause__, SyntaxError)
    with pytest.raises(ModelRetry) as caught:
        validate(context(), CodeFixOutput(fixed_code="del df", fix_description="d"))
    assert caught.value.message.startswith("The code fix led to errors in the code: <code string>:3:")
    assert caught.value.message.endswith(".Please fix the Python syntax and try again.")


def test_a_broken_fix_then_a_good_one_costs_one_retry():
    agent = Recording("k")
    model, requests = scripted("df.dropna(((", "df.fillna(0)")
    with agent.agent.override(model=model):
        result = agent.query(PydanticPrompt(), context())
    assert len(requests) == 2 and len(retries(requests[1])) == 1
    assert result.output.fixed_code == "df.fillna(0)"


def test_a_fix_that_stays_broken_raises():
    agent = Recording("k", max_query_retries=1)
    model, requests = scripted("df.dropna(((")
    with agent.agent.override(model=model), pytest.raises(InvalidPythonCodeError) as caught:
        agent.query(PydanticPrompt(), context())
    assert str(caught.value) == "Agent failed to produce valid Python code after multiple attempts."
    assert isinstance(caught.value.__cause__, UnexpectedModelBehavior)
    assert len(requests) == 2


class FakeChat(BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the handler's protocol name)
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.requests.append((body, self.headers.get("Authorization")))
        tool = body["tools"][0]["function"]["name"]
        reply = {"id": "c", "object": "chat.completion", "created": 0, "model": body["model"],
                 "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                     "role": "assistant", "content": None, "tool_calls": [{
                         "id": "t", "type": "function",
                         "function": {"name": tool, "arguments": json.dumps(self.server.fix)}}]}}],
                 "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def fake_chat(loopback):
    server = loopback(FakeChat)
    server.fix = {"fixed_code": "df.fillna(0)", "fix_description": "Fill the gaps."}
    return server


def test_a_users_openai_agent_against_a_loopback_service(fake_chat, monkeypatch):
    from pydantic_ai.models.openai import OpenAIChatModel
    from pydantic_ai.providers.openai import OpenAIProvider

    base_url = f"http://127.0.0.1:{fake_chat.server_address[1]}/v1"

    class OpenAIFixer(AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            provider = OpenAIProvider(api_key=api_key, base_url=base_url)
            return OpenAIChatModel(model_name, provider=provider, settings=settings)

        def get_default_model_name(self):
            return "gpt-4o"

        def get_provider_name(self):
            return "openai"

    agent = OpenAIFixer("dummy-key")
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
    result = agent.query(PydanticPrompt(imports="import pandas as pd"), context())
    assert result.output.model_dump() == fake_chat.fix
    (body, authorization), = fake_chat.requests
    assert authorization == "Bearer dummy-key" and body["model"] == "gpt-4o"
    texts = [m["content"] for m in body["messages"] if isinstance(m.get("content"), str)]
    assert any("The test **missing_values** was executed." in t for t in texts)
