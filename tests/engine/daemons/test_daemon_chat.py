"""The daemon's `llm_chat` through its sockets: the daemon in a subprocess and a pyzmq peer, with
language models switched on and no model service asked."""

import subprocess
import sys

import pytest

pytest.importorskip("pydantic_ai")

from fake_model_service import PROXY_VARIABLES  # noqa: E402


def test_the_chat_module_loads_on_the_first_chat_request():
    code = ("import sys\n"
            "import tamrix_helmsy.engine.daemons.full.daemon\n"
            "import tamrix_helmsy.engine.daemons.request_handlers as handlers\n"
            "chat = 'tamrix_helmsy.engine.daemons.request_handlers.chat_handler'\n"
            "assert chat not in sys.modules and 'pydantic_ai' not in sys.modules\n"
            "handlers.handle_run_llm_chat\n"
            "assert chat in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=300)


def test_task_answers_and_a_failing_task_on_a_running_daemon(start_daemon, daemon_env, tmp_path):
    env = dict(daemon_env, TAMRIX_LLM_ENABLED="1", OPENAI_API_KEY="dummy-key",
               OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    peer = start_daemon(env)
    unscanned = str(tmp_path / "never_scanned.py")
    peer.send({"action": "llm_chat", "filename": unscanned, "message": "go",
               "option": "generate_documentation:technical"})
    answer, menu = peer.until("llm_chat_response"), peer.until("llm_chat_response")
    assert answer[-1]["message"] == "You need to scan the file first!"
    assert answer[-1]["exportName"] == "technical-documentation.md"
    assert menu[-1]["message"] == "What would you like to do?"
    assert answer[-1]["id"] == menu[-1]["id"]

    broken = tmp_path / "broken.py"
    broken.write_text("def broken(:\n")
    peer.send({"action": "llm_chat", "filename": str(broken), "message": "go",
               "option": "dsa_plus"})
    replies = []
    while not replies or "error" not in replies[-1]:
        replies += peer.until("llm_chat_response")
    *progress, error = replies
    assert [r["message"] for r in progress] == ["# DSA+ Analysis Report\n\n",
                                                "## Scanning code...\n\n"]
    assert error["filename"] == str(broken) and "id" not in error
    assert "SyntaxError" in error["traceback"] and "Traceback" in error["traceback"]

    peer.send({"action": "ping"})
    assert peer.until("pong")[-1] == {"type": "pong", "result": None}
    assert peer.exit() == 0
