"""The agent tests run offline: no test reaches a language-model service unless it allows
requests itself, and then only to a fake service on loopback."""

import asyncio

import pytest

try:
    import pydantic_ai.models as _models
except ImportError:  # the llm extra is not installed: the agent tests skip themselves
    _models = None
else:
    _models.ALLOW_MODEL_REQUESTS = False


@pytest.fixture(autouse=True)
def no_model_requests(monkeypatch):
    """Model requests stay refused in every test; a test that allows them is undone after it."""
    if _models is not None:
        monkeypatch.setattr(_models, "ALLOW_MODEL_REQUESTS", False)
    yield


LLM_VARIABLES = ("TAMRIX_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY",
                 "ANTHROPIC_API_KEY", "OPENAI_BASE_URL")


@pytest.fixture
def llm_environment(monkeypatch):
    """No language-model switch, key or service address from the machine's environment."""
    for name in LLM_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture(autouse=True)
def close_left_event_loop():
    """pydantic-ai's blocking run leaves a new event loop set as the thread's loop; the next
    `asyncio.run` unsets it, and the unclosed loop warns when it is collected in some later test.
    It is closed after the test that made it."""
    yield
    policy = asyncio.get_event_loop_policy()
    loop = getattr(getattr(policy, "_local", None), "_loop", None)
    if loop is not None and not loop.is_running():
        loop.close()
        policy.set_event_loop(None)


@pytest.fixture
def loopback(monkeypatch):
    """Start a fake service on a free loopback port: `loopback(handler_class)` returns the running
    server (with an empty `requests` list); proxies are bypassed and the server stops after the
    test."""
    import threading
    from http.server import ThreadingHTTPServer

    for proxy in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                  "all_proxy"):
        monkeypatch.delenv(proxy, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    running = []

    def start(handler):
        server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.requests = []
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        running.append((server, thread))
        return server

    yield start
    for server, thread in running:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
