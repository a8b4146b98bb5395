"""Sign-in through the local login page: the stored login data, and the login server as the
page and other local programs meet it. The server holds the machine's port 6060: the tests that
start it take it one at a time and skip when another program holds it."""

import http.client
import json
import stat
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from login_port import PORT, held_port, require_free_port, skip_if_taken_meanwhile  # noqa: E402

from tamrix_helmsy import authenticate as auth  # noqa: E402

RECORD = {"accessToken": "tok", "uid": "u1", "email": "a@b.c"}


@pytest.fixture(autouse=True)
def login_file(tmp_path, monkeypatch):
    monkeypatch.setattr(auth, "STORE", tmp_path / "data" / "session")
    monkeypatch.delenv("TAMRIX_SESSION_KEY", raising=False)
    auth.get_current_user.cache_clear()
    yield auth.STORE
    auth.get_current_user.cache_clear()


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_record_round_trip_owner_only_and_under_this_installation_key(login_file, monkeypatch):
    from cryptography.fernet import Fernet, InvalidToken

    record = auth.AuthData(**RECORD, photoURL="x")
    record.store()
    assert mode(login_file) == 0o600 and mode(login_file.with_name("session.key")) == 0o600
    first = login_file.read_bytes()
    loaded = auth.AuthData.load()
    assert loaded == record and loaded.refresh_token is None
    assert "photoURL" not in loaded.model_dump_json(by_alias=True)
    record.store()
    assert login_file.read_bytes() != first
    assert sorted(p.name for p in login_file.parent.iterdir()) == ["session", "session.key"]
    # A setting names another key: the file written under this installation's key is unreadable.
    monkeypatch.setenv("TAMRIX_SESSION_KEY", Fernet.generate_key().decode())
    with pytest.raises(InvalidToken):
        auth.AuthData.load()
    auth.logout()
    assert auth.AuthData.load() is None and auth.get_current_user() is None


def test_record_is_read_by_alias_only():
    with pytest.raises(Exception, match="accessToken"):
        auth.AuthData(access_token="tok", uid="u", email="e")


@pytest.fixture
def browser(monkeypatch):
    opened = []
    monkeypatch.setattr("webbrowser.open_new", opened.append)
    return opened


@pytest.fixture
def sign_in(browser):
    """A started sign-in: the address the browser was sent to."""
    require_free_port()
    try:
        assert auth.authenticate() is None
    except OSError as error:
        skip_if_taken_meanwhile(error)
    yield browser[-1]
    thread = auth._authentication_thread
    if thread is not None and thread.is_alive():
        thread.stop()
        thread.join(5)


def request(method, path, body=b"", headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    connection.putrequest(method, path)
    for name, value in (headers or {}).items():
        connection.putheader(name, value)
    connection.endheaders(body)
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, reply.reason, data, reply


def post(payload, headers=None, raw=None):
    body = raw if raw is not None else json.dumps(payload).encode()
    sent = {"Content-Type": "application/json", "Content-Length": str(len(body))}
    sent.update(headers or {})
    return request("POST", "/auth", body, sent)


def test_sign_in_from_the_page_only(sign_in, browser, login_file):
    url, _, fragment = sign_in.partition("#")
    assert url == "http://127.0.0.1:6060/" and fragment.startswith("state=")
    state = fragment[len("state="):]
    status, _, page, reply = request("GET", "/")
    assert status == 200 and int(reply.getheader("Content-length")) == len(page)
    assert request("GET", "/?x=1")[0] == 404

    good = {**RECORD, "state": state}
    refused = [
        ("no state", post(RECORD), 403),
        ("wrong state", post({**RECORD, "state": state[:-1] + "x"}), 403),
        ("foreign origin", post(good, {"Origin": "http://evil.example"}), 403),
        ("form post", post(good, {"Content-Type": "text/plain"}), 415),
        ("bad length", post(good, {"Content-Length": "12abc"}), 400),
        ("too large", post(None, raw=b" " * 10001), 413),
        ("not json", post(None, raw=b"{nope"), 400),
    ]
    for name, (status, _, _, _), expected in refused:
        assert status == expected, name
    status, reason, _, _ = post({"state": state, "accessToken": 5, "email": "\u00e9\u2603\x07"})
    assert status == 400 and reason.startswith("Invalid data: ") and "\n" not in reason
    assert not login_file.exists()

    status, _, body, _ = post(good, {"Origin": "http://127.0.0.1:6060"})
    assert (status, body) == (200, b"Authenticated.")
    deadline = time.monotonic() + 5
    while auth.get_current_user() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert auth.get_current_user().uid == "u1" and mode(login_file) == 0o600
    auth._authentication_thread.join(5)
    assert not auth._authentication_thread.is_alive()
    assert auth.authenticate().email == "a@b.c" and len(browser) == 1
    auth.logout()
    assert auth.get_current_user() is None


def test_port_held_by_another_program(browser):
    with held_port():
        with pytest.raises(OSError, match=str(PORT)):
            auth.authenticate()
    assert browser == []
