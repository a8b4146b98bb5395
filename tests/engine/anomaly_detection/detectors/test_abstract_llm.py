"""The language models that judge mined rules: the provider's switch and choice, the three
LangChain adapters (run against fake vendor services on loopback), and absent adapters."""

import json
import logging
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langchain_openai")
pytest.importorskip("langchain_google_genai")
pytest.importorskip("langchain_ollama")

from langchain_core.language_models.fake import FakeListLLM  # noqa: E402
from langchain_core.language_models.fake_chat_models import FakeListChatModel  # noqa: E402

from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler import (  # noqa: E402
    abstract_llm)
from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (  # noqa: E402,E501
    LLM, ChatGPT4oLLM, GoogleLLM, LLMLoadingError, LLMProvider, LocalOllama)

MODULE = "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm"
OPENAI_KEY = "dummy-openai-key-4d1f"
GOOGLE_KEY = "dummy-google-key-9b2c"
VARIABLES = ("TAMRIX_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY", "OPENAI_BASE_URL",
             "OPENAI_API_BASE", "GOOGLE_GEMINI_BASE_URL", "OLLAMA_HOST")


@pytest.fixture(autouse=True)
def llm_env(monkeypatch):
    """No switch, key or service address from the machine, and no cached model."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    LLMProvider.reset()
    yield monkeypatch
    LLMProvider.reset()


def test_all_adapters_are_present_here():
    assert abstract_llm.langchain_chat_ollama_present is True
    assert abstract_llm.langchain_chat_openai_present is True
    assert abstract_llm.langchain_chat_google_present is True
    with pytest.raises(TypeError):
        LLM()


@pytest.mark.parametrize("switch", [None, "0", "false", "no", "off", " FALSE "],
                         ids=["unset", "0", "false", "no", "off", "padded-FALSE"])
def test_switched_off_builds_nothing(llm_env, switch):
    if switch is not None:
        llm_env.setenv("TAMRIX_LLM_ENABLED", switch)
    llm_env.setenv("OPENAI_API_KEY", OPENAI_KEY)
    assert LLMProvider.get_instance() is None
    assert LLMProvider._instance is None


def test_provider_choice_and_cache(llm_env, caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    llm_env.setenv("TAMRIX_LLM_ENABLED", "1")
    llm_env.setenv("OPENAI_API_KEY", OPENAI_KEY)
    llm_env.setenv("GOOGLE_API_KEY", GOOGLE_KEY)
    model = LLMProvider.get_instance()
    assert isinstance(model, ChatGPT4oLLM) and model.name == 'ChatGPT4o running ("gpt-4o")'
    assert model.chat_model.model_name == "gpt-4o" and model.chat_model.temperature == 0.0
    llm_env.delenv("OPENAI_API_KEY")
    assert LLMProvider.get_instance() is model
    llm_env.setenv("TAMRIX_LLM_ENABLED", "0")
    assert LLMProvider.get_instance() is None
    llm_env.setenv("TAMRIX_LLM_ENABLED", "")
    assert LLMProvider.get_instance() is model

    LLMProvider.reset()
    llm_env.setenv("OPENAI_API_KEY", "")
    google = LLMProvider.get_instance()
    assert isinstance(google, GoogleLLM)
    assert google.name == 'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")'
    assert google.chat_model.max_retries == 2 and google.chat_model.max_output_tokens is None

    LLMProvider.reset()
    llm_env.delenv("GOOGLE_API_KEY")
    ollama = LLMProvider.get_instance()
    assert isinstance(ollama, LocalOllama) and ollama.name == 'Local Ollama running ("llama3.1")'
    logged = caplog.text + repr(model.chat_model) + repr(google.chat_model)
    assert OPENAI_KEY not in logged and GOOGLE_KEY not in logged
    assert not hasattr(model, "openai_api_key") and not hasattr(google, "google_api_key")


def test_a_failing_adapter_is_reported_and_tried_again(llm_env):
    calls = []

    def broken(**kwargs):
        calls.append(kwargs)
        raise RuntimeError("adapter refused")

    llm_env.setattr(abstract_llm, "ChatOpenAI", broken)
    llm_env.setenv("TAMRIX_LLM_ENABLED", "1")
    llm_env.setenv("OPENAI_API_KEY", OPENAI_KEY)
    llm_env.setenv("GOOGLE_API_KEY", GOOGLE_KEY)
    for _ in range(2):
        with pytest.raises(ValueError) as error:
            LLMProvider.get_instance()
        assert str(error.value) == "Error loading ChatGPT4o model"
        assert str(error.value.__cause__) == "adapter refused"
    assert [list(c) for c in calls] == [["model", "temperature", "api_key"]] * 2
    assert LLMProvider._instance is None


def test_replies_through_fake_models():
    chat = ChatGPT4oLLM(openai_api_key=OPENAI_KEY)
    chat.chat_model = FakeListChatModel(responses=["  the text\n"])
    assert chat.send_prompt("hello") == "the text"
    ollama = LocalOllama()
    ollama.model = FakeListLLM(responses=["  kept as is \n"])
    assert ollama.send_prompt("hello") == "  kept as is \n"

    google = GoogleLLM(google_api_key=GOOGLE_KEY, model="m")
    assert google.chat_model.model.endswith("m") and google.name == 'ChatGoogleGenerativeAI running ("m")'

    class Broken:
        def invoke(self, _):
            raise RuntimeError("service down")

    for model, message in [
            (chat, "Error during ChatGPT4o prompt generation: service down"),
            (google, "Error during ChatGoogleGenerativeAI m prompt generation"),
            (ollama, "Error during Ollama prompt generation.")]:
        setattr(model, "model" if model is ollama else "chat_model", Broken())
        with pytest.raises(ValueError) as error:
            model.send_prompt("hello")
        assert str(error.value) == message and str(error.value.__cause__) == "service down"
    # A reply that is not text fails at the trimming and is reported the same way.
    chat.chat_model = FakeListChatModel(responses=["x"])
    chat.chat_model.responses = [["not", "text"]]
    with pytest.raises(ValueError, match="^Error during ChatGPT4o prompt generation: "):
        chat.send_prompt("hello")


# --- the real adapters against fake vendor services on loopback ----------------------------------


class FakeVendors:
    """Answers OpenAI chat completions, Google generate-content and Ollama generate requests, and
    records each request (path, headers, JSON body)."""

    def __init__(self):
        self.requests = []
        vendors = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                vendors.requests.append((self.path, dict(self.headers), body))
                if self.path.endswith("/chat/completions"):
                    answer = {"id": "c1", "object": "chat.completion", "created": 1,
                              "model": body["model"],
                              "choices": [{"index": 0, "finish_reason": "stop",
                                           "message": {"role": "assistant",
                                                       "content": "  from openai \n"}}],
                              "usage": {"prompt_tokens": 1, "completion_tokens": 1,
                                        "total_tokens": 2}}
                    self.reply(json.dumps(answer), "application/json")
                elif ":generateContent" in self.path:
                    answer = {"candidates": [{"content": {"role": "model",
                                                          "parts": [{"text": " from google\n"}]},
                                              "finishReason": "STOP", "index": 0}],
                              "usageMetadata": {"promptTokenCount": 1,
                                                "candidatesTokenCount": 1,
                                                "totalTokenCount": 2}}
                    self.reply(json.dumps(answer), "application/json")
                elif self.path == "/api/generate":
                    done = {"model": body["model"], "created_at": "2026-01-01T00:00:00Z",
                            "response": "", "done": True, "done_reason": "stop"}
                    parts = [dict(done, response=" from ", done=False),
                             dict(done, response="ollama ", done=False), done]
                    self.reply("".join(json.dumps(p) + "\n" for p in parts),
                               "application/x-ndjson")
                else:
                    self.reply("{}", "application/json", 404)

            def reply(self, text, kind, status=200):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def vendors(llm_env):
    """The fake services, and the base address each vendor's SDK reads from the environment."""
    fake = FakeVendors()
    llm_env.setenv("OPENAI_BASE_URL", fake.url + "/v1")
    llm_env.setenv("GOOGLE_GEMINI_BASE_URL", fake.url)
    llm_env.setenv("OLLAMA_HOST", fake.url)
    llm_env.setenv("NO_PROXY", "127.0.0.1,localhost")
    llm_env.setenv("no_proxy", "127.0.0.1,localhost")
    yield fake
    fake.close()


@pytest.mark.parametrize("build, reply, path", [
    (lambda: ChatGPT4oLLM(openai_api_key=OPENAI_KEY), "from openai", "/v1/chat/completions"),
    (lambda: GoogleLLM(google_api_key=GOOGLE_KEY),
     "from google", "/v1beta/models/gemini-2.0-flash-001:generateContent"),
    (lambda: LocalOllama(), " from ollama ", "/api/generate"),
], ids=["openai", "google", "ollama"])
def test_vendor_clients_reach_their_service(vendors, build, reply, path, caplog):
    caplog.set_level(logging.DEBUG)
    assert build().send_prompt("Is this rule valid?") == reply
    (seen_path, headers, body), = vendors.requests
    assert seen_path == path
    assert "Is this rule valid?" in json.dumps(body)
    assert OPENAI_KEY not in caplog.text and GOOGLE_KEY not in caplog.text


# --- absent adapters ----------------------------------------------------------------------------

ABSENT = """
import json, logging, os, sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None
os.environ["TAMRIX_LLM_ENABLED"] = "1"
os.environ["OPENAI_API_KEY"] = "dummy-openai"
os.environ.pop("GOOGLE_API_KEY", None)
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="LOG %(message)s")
from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm as a
out = {"flags": [a.langchain_chat_ollama_present, a.langchain_chat_openai_present,
                 a.langchain_chat_google_present]}
for label, build in [("openai", lambda: a.ChatGPT4oLLM("k")), ("google", lambda: a.GoogleLLM("k")),
                     ("ollama", lambda: a.LocalOllama())]:
    try:
        build()
        out[label] = "built"
    except Exception as error:
        out[label] = [type(error).__name__, str(error)]
model = a.LLMProvider.get_instance()
out["provider"] = None if model is None else model.name
print(json.dumps(out))
"""


@pytest.mark.parametrize("blocked, expected", [
    # The Ollama adapter needs LangChain's core as well.
    ("langchain_core", {
        "flags": [False, False, False],
        "openai": ["ImportError", "LangChain's ChatOpenAI integration is not installed."],
        "google": ["ImportError",
                   "LangChain's ChatGoogleGenerativeAI integration is not installed."],
        "ollama": ["LLMLoadingError", "Error loading Ollama model."],
        "provider": None}),
    ("langchain_openai", {
        "flags": [True, False, True],
        "openai": ["ImportError", "LangChain's ChatOpenAI integration is not installed."],
        "google": "built", "ollama": "built",
        "provider": 'Local Ollama running ("llama3.1")'}),
], ids=["no-langchain-core", "no-openai"])
def test_absent_adapters(blocked, expected):
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    done = subprocess.run([sys.executable, "-c", ABSENT, blocked], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert json.loads(lines[-1]) == expected
    if expected["google"] != "built":
        assert ("LOG Loading Google GenAI model 'gemini-2.0-flash-001' using LangChain's "
                "ChatGoogleGenerativeAI..") in lines
    assert "dummy-openai" not in done.stdout + done.stderr
