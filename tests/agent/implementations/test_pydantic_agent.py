"""The vendor code-fix agents and the provider that chooses, builds and keeps one of them."""

import json
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402

import tamrix_helmsy.agent.implementations as implementations  # noqa: E402
import tamrix_helmsy.agent.implementations.pydantic_agent as vendors  # noqa: E402
from tamrix_helmsy.agent.code_fix_base_agent import (  # noqa: E402
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
)
from tamrix_helmsy.agent.implementations import PydanticCodeFixAgentProvider  # noqa: E402
from tamrix_helmsy.agent.prompts import PydanticPrompt, get_prompt  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner.scan_results import (  # noqa: E402
    CodeScannerResult,
)
from tamrix_helmsy.engine.utils.code_utils import CodeFixRegion  # noqa: E402

Provider = PydanticCodeFixAgentProvider


@pytest.fixture
def env(llm_environment):
    """A clean language-model environment and an empty provider, emptied again afterwards."""
    Provider.reset()
    yield llm_environment
    Provider.reset()


def test_the_package_exports_only_the_provider():
    assert implementations.__all__ == ["PydanticCodeFixAgentProvider"]
    assert implementations.PydanticCodeFixAgentProvider is vendors.PydanticCodeFixAgentProvider


VENDORS = [
    (vendors.PydanticOpenAICodeFixAgent, "OpenAIChatModel", "gpt-4o", "openai"),
    (vendors.PydanticGoogleCodeFixAgent, "GoogleModel", "gemini-2.5-pro", "google"),
    (vendors.PydanticAnthropicCodeFixAgent, "AnthropicModel", "claude-sonnet-4-5", "anthropic"),
]


@pytest.mark.parametrize("cls, model_class, default_name, provider_name", VENDORS,
                         ids=["openai", "google", "anthropic"])
def test_vendor_agents(env, cls, model_class, default_name, provider_name):
    assert cls.__bases__ == (AbstractCodeFixAgent,)
    agent = cls("dummy-key", temperature=0.3)
    model = agent.agent.model
    assert type(model).__name__ == model_class
    assert model.model_name == default_name
    assert model.settings == {"temperature": 0.3}
    assert (agent.get_default_model_name(), agent.get_provider_name()) == (default_name,
                                                                            provider_name)
    assert cls("dummy-key", model_name="other").agent.model.model_name == "other"


def test_a_vendor_adapter_is_loaded_only_for_its_own_agent():
    code = (
        "import sys\n"
        "import tamrix_helmsy.agent.implementations.pydantic_agent as v\n"
        "adapters = ['pydantic_ai.models.openai', 'pydantic_ai.models.google',\n"
        "            'pydantic_ai.models.anthropic']\n"
        "before = [m for m in adapters if m in sys.modules]\n"
        "v.PydanticGoogleCodeFixAgent('dummy-key')\n"
        "print(before, [m for m in adapters if m in sys.modules])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[] ['pydantic_ai.models.google']"


@pytest.mark.parametrize("switch", [None, "0", "false", " OFF ", "No", "FALSE", "\tno\n"],
                         ids=["unset", "zero", "false", "off-padded", "no", "upper", "blanks"])
def test_language_models_switched_off_give_no_agent(env, switch):
    for key in ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"):
        env.setenv(key, "dummy-key")
    if switch is not None:
        env.setenv("TAMRIX_LLM_ENABLED", switch)
    assert Provider.get_instance() is None
    assert Provider._instance is None


@pytest.mark.parametrize("switch", ["1", "true", "on", "yes", "", "2"],
                         ids=["one", "true", "on", "yes", "empty", "two"])
def test_every_other_switch_value_is_on(env, switch):
    env.setenv("TAMRIX_LLM_ENABLED", switch)
    env.setenv("OPENAI_API_KEY", "dummy-key")
    assert isinstance(Provider.get_instance(), vendors.PydanticOpenAICodeFixAgent)


@pytest.mark.parametrize(
    "keys, cls, key",
    [
        ({"AGENT_API_KEY": "a", "GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o",
          "ANTHROPIC_API_KEY": "n"}, vendors.PydanticGoogleCodeFixAgent, "a"),
        ({"AGENT_API_KEY": "", "OPENAI_API_KEY": "o"}, vendors.PydanticOpenAICodeFixAgent, "o"),
        ({"GOOGLE_API_KEY": "g", "ANTHROPIC_API_KEY": "n"}, vendors.PydanticGoogleCodeFixAgent,
         "g"),
        ({"OPENAI_API_KEY": "o", "ANTHROPIC_API_KEY": "n"}, vendors.PydanticOpenAICodeFixAgent,
         "o"),
        ({"ANTHROPIC_API_KEY": "n"}, vendors.PydanticAnthropicCodeFixAgent, "n"),
    ],
    ids=["agent-key-first", "empty-agent-key", "google-before-anthropic", "openai-before-anthropic",
         "anthropic-alone"],
)
def test_the_first_key_set_chooses_the_vendor(env, monkeypatch, keys, cls, key):
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    for name, value in keys.items():
        env.setenv(name, value)
    built = []
    original = AbstractCodeFixAgent.__init__

    def recording_init(self, *args, **kwargs):
        built.append((type(self), args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(AbstractCodeFixAgent, "__init__", recording_init)
    agent = Provider.get_instance()
    assert built == [(cls, (), {"api_key": key})]
    assert type(agent) is cls
    assert agent.agent.model.model_name == agent.get_default_model_name()
    assert agent.agent._system_prompts == (get_prompt("system_prompt"),)


def test_without_a_key_nothing_is_built_until_a_key_is_set(env):
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    assert Provider.get_instance() is None
    for name in ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"):
        env.setenv(name, "")
    assert Provider.get_instance() is None
    env.setenv("ANTHROPIC_API_KEY", "dummy-key")
    assert isinstance(Provider.get_instance(), vendors.PydanticAnthropicCodeFixAgent)


def test_the_agent_is_kept_until_reset(env):
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv("OPENAI_API_KEY", "first")
    agent = Provider.get_instance()
    assert Provider.get_instance() is agent
    env.setenv("OPENAI_API_KEY", "second")
    assert Provider.get_instance() is agent
    env.delenv("OPENAI_API_KEY")
    assert Provider.get_instance() is agent
    env.setenv("TAMRIX_LLM_ENABLED", "0")
    assert Provider.get_instance() is None
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    assert Provider.get_instance() is agent
    Provider.reset()
    assert Provider.get_instance() is None
    env.setenv("ANTHROPIC_API_KEY", "third")
    assert isinstance(Provider.get_instance(), vendors.PydanticAnthropicCodeFixAgent)


def test_reset_without_an_agent_changes_nothing(env):
    Provider.reset()
    assert Provider._instance is None


def test_a_failed_build_is_not_kept_and_is_tried_again(env, monkeypatch):
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv("OPENAI_API_KEY", "dummy-key")

    def refused(self, api_key, model_name, settings):
        raise RuntimeError("adapter refused")

    with monkeypatch.context() as patch:
        patch.setattr(vendors.PydanticOpenAICodeFixAgent, "get_model", refused)
        with pytest.raises(RuntimeError, match="adapter refused"):
            Provider.get_instance()
        assert Provider._instance is None
    assert isinstance(Provider.get_instance(), vendors.PydanticOpenAICodeFixAgent)


# The OpenAI agent through pydantic-ai's real client, against a fake service on loopback -----


class FakeChatCompletions(BaseHTTPRequestHandler):
    """Answers every chat-completions request with a call of the request's output tool."""

    def do_POST(self):  # noqa: N802 (the handler's protocol name)
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.requests.append({"path": self.path, "body": body,
                                     "authorization": self.headers.get("Authorization")})
        tool = body["tools"][0]["function"]["name"]
        reply = {
            "id": "chatcmpl-fake", "object": "chat.completion", "created": 0,
            "model": body["model"],
            "choices": [{
                "index": 0, "finish_reason": "tool_calls",
                "message": {"role": "assistant", "content": None, "tool_calls": [{
                    "id": "call-1", "type": "function",
                    "function": {"name": tool, "arguments": json.dumps(self.server.fix)},
                }]},
            }],
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
        }
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def fake_openai_service():
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeChatCompletions)
    server.requests = []
    server.fix = {"code_fixes": [{"object_id": 7, "code_fix": "df.fillna(0)",
                                  "code_fix_description": "Fill the missing values."}]}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


def test_the_openai_agent_queries_a_service_through_the_real_client(env, fake_openai_service):
    host, port = fake_openai_service.server_address
    assert host == "127.0.0.1"
    for proxy in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                  "all_proxy"):
        env.delenv(proxy, raising=False)
    env.setenv("NO_PROXY", "127.0.0.1")
    env.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{port}/v1")
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv("OPENAI_API_KEY", "dummy-key")
    agent = Provider.get_instance()
    assert isinstance(agent, vendors.PydanticOpenAICodeFixAgent)

    source = "import pandas as pd\ndf = load()\nclean = df.dropna()\n"
    context = FullCodeContext(
        original_code=source,
        code_fix_regions={7: CodeFixRegion(code="df.dropna()", start_line=3, start_column=8,
                                           end_line=3, end_column=19)},
        test_result_metadata={7: {"test_name": "missing_values"}},
        dataset_metadata={7: {"id": "s7", "object_id": "7", "columns": {}}},
        code_scan_results=CodeScannerResult(),
    )
    env.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
    result = agent.query(PydanticPrompt(imports="import pandas as pd"), context)

    assert isinstance(result.output, CodeFixOutput)
    assert result.output.model_dump() == fake_openai_service.fix
    request, = fake_openai_service.requests
    assert request["path"] == "/v1/chat/completions"
    assert request["authorization"] == "Bearer dummy-key"
    body = request["body"]
    assert (body["model"], body["temperature"]) == ("gpt-4o", 0.0)
    texts = [m["content"] for m in body["messages"] if isinstance(m.get("content"), str)]
    assert any("<code_snippets>" in text and "df.dropna()" in text for text in texts)
    assert texts[-1] == PydanticPrompt(imports="import pandas as pd")
