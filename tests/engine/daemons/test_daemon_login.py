"""The settings, support-information and sign-in requests as the editor sends them: a real
daemon process, a pyzmq peer, a browser that records the address it is sent to, and the test
posting the page's sign-in itself."""

import http.client
import json
import stat
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[2]))
from login_port import PORT, held_port, require_free_port  # noqa: E402


def dotenv_of(env):
    return Path(env["XDG_DATA_HOME"]) / "tamrix_helmsy" / ".env"


def test_settings_and_support_information(start_daemon, daemon_env, secrets, no_secret):
    peer = start_daemon()
    dotenv = dotenv_of(daemon_env)
    dotenv.write_text("AGENT_API_KEY=old-agent-key\nGOOGLE_API_KEY=old-google\n")
    key = "sk-test-key-9876"
    peer.send({"action": "update_LLM_config", "enableLLMIntegration": True, "apiKey": key,
               "provider": "openai"})
    status = peer.until("llm_enabled")[-1]
    assert status == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai",
                      "llm_key": "****9876"}
    peer.send({"action": "get_llm_status"})
    assert peer.until("llm_enabled")[-1] == status
    lines = dotenv.read_text().splitlines()
    assert sorted(line.split("=")[0] for line in lines) == ["OPENAI_API_KEY", "TAMRIX_LLM_ENABLED"]
    assert stat.S_IMODE(dotenv.stat().st_mode) == 0o600

    before = dotenv.read_text()
    for bad in ({"apiKey": key, "provider": "openai"},
                {"enableLLMIntegration": False, "apiKey": 5, "provider": "openai"}):
        peer.send({"action": "update_LLM_config", **bad})
        assert peer.until("llm_enabled")[-1] == status
    assert dotenv.read_text() == before

    peer.send({"action": "update_LLM_config", "enableLLMIntegration": True, "apiKey": key,
               "provider": "OpenAI"})
    assert peer.until("llm_enabled")[-1]["llm_enabled"] is False
    assert "OPENAI_API_KEY" not in dotenv.read_text()

    peer.send({"action": "getSupportInfo"})
    text = peer.until("getSupportInfo")[-1]["supportText"]
    labels = [line.split(": ")[0] for line in text.splitlines()]
    assert labels[:7] == ["Platform", "Python Executable", "Python Version", "Current Env",
                          "In VEnv?", "Tamrix Version", "User ID"]
    assert peer.exit() == 0
    console = peer.console()
    assert "No LLM key stored: unknown provider 'OpenAI'" in console
    assert console.count("LLM settings not changed") == 2
    assert key not in console and key not in json.dumps(peer.replies)
    no_secret(console, peer.replies)


@pytest.fixture
def browser_env(daemon_env, tmp_path):
    """The daemon's environment with a browser that writes the address it is opened on."""
    opened = tmp_path / "opened.txt"
    fake = tmp_path / "fake-browser"
    fake.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    fake.chmod(0o755)
    return {**daemon_env, "BROWSER": f"{fake} %s"}, opened


def opened_address(opened, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if opened.exists() and opened.read_text().strip():
            return opened.read_text().split()[-1]
        time.sleep(0.1)
    raise AssertionError("the browser was not opened")


def post(payload):
    body = json.dumps(payload).encode()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    connection.request("POST", "/auth", body, {"Content-Type": "application/json"})
    status = connection.getresponse().status
    connection.close()
    return status


def test_sign_in_status_restart_and_logout(start_daemon, browser_env):
    env, opened = browser_env
    require_free_port()
    peer = start_daemon(env)
    peer.send({"action": "authenticate"})
    address = opened_address(opened)
    state = address.split("#state=")[1]
    assert post({"accessToken": "tok", "uid": "u7", "email": "u@x.y"}) == 403
    assert post({"state": state, "accessToken": "tok", "uid": "u7", "email": "u@x.y",
                 "refreshToken": "ref"}) == 200
    user = {"access_token": "tok", "uid": "u7", "email": "u@x.y", "refresh_token": "ref",
            "display_name": None, "provider_id": None}
    assert peer.until("authenticated")[-1] == {"type": "authenticated", "user": user}
    peer.send({"action": "getAuthenticationState"})
    assert peer.until("authenticated")[-1]["user"] == user
    assert peer.exit() == 0

    again = start_daemon(env)
    again.send({"action": "getAuthenticationState"})
    assert again.until("authenticated")[-1]["user"] == user
    again.send({"action": "authenticate"})
    assert again.until("authenticated")[-1]["user"] == user
    again.send({"action": "logout"})
    assert again.until("authenticated")[-1] == {"type": "authenticated", "user": None}
    again.send({"action": "getAuthenticationState"})
    assert again.until("authenticated")[-1]["user"] is None
    assert len(opened.read_text().split()) == 1


def test_sign_in_with_the_port_held(start_daemon, browser_env):
    env, opened = browser_env
    with held_port():
        peer = start_daemon(env)
        peer.send({"action": "authenticate"})
        assert peer.until("authenticated")[-1] == {"type": "authenticated", "user": None}
        assert peer.exit() == 0
    assert f"Port {PORT} is already in use" in peer.console()
    assert not opened.exists()
