"""A fake dashboard service on loopback for the engine's dashboard client, its telemetry and the
daemon's reports, and the code scanner's capture targets."""

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class FakeDashboard:
    """Records every POST (path, headers, decoded JSON body) and answers by path: a sign-in
    gives SESSION_KEY, activities 201, daemon errors 200. `answers` overrides a path's
    (status, body text)."""

    SESSION_KEY = "dash-session-key-7Q2"

    def __init__(self):
        self.requests = []
        self.answers = {}
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw
                dashboard.requests.append((self.path, dict(self.headers), body))
                default = {"/api/login": (200, json.dumps({"accessToken": dashboard.SESSION_KEY})),
                           "/api/activities": (201, json.dumps({"ok": True})),
                           "/api/daemon_errors": (200, "{}")}.get(self.path, (404, ""))
                status, text = dashboard.answers.get(self.path, default)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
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

    def paths(self):
        return [path for path, _, _ in self.requests]

    def bodies(self, path):
        return [body for p, _, body in self.requests if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def point_client_at(monkeypatch, url):
    """Points the dashboard client, and the processes the test starts, at `url`."""
    monkeypatch.setenv("TAMRIX_DASHBOARD_URL", url)
    import tamrix_helmsy.engine.client.http_client as http_client
    monkeypatch.setattr(http_client, "DASHBOARD_BASE_URL", url)


@pytest.fixture
def dashboard(monkeypatch):
    """A running fake dashboard; the client's base address points at it."""
    fake = FakeDashboard()
    point_client_at(monkeypatch, fake.url)
    yield fake
    fake.close()


def closed_port_url():
    """The address of a loopback port that nothing listens on: an unreachable dashboard."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture
def closed_port():
    """The address of an unreachable dashboard."""
    return closed_port_url()


@pytest.fixture
def unreachable_dashboard(monkeypatch):
    url = closed_port_url()
    point_client_at(monkeypatch, url)
    return url


class SilentDashboard:
    """A loopback port that takes connections (the kernel completes them) and never answers:
    a dashboard that hangs."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}"

    def close(self):
        self.socket.close()


@pytest.fixture
def silent_dashboard(monkeypatch):
    """A dashboard that accepts connections and never answers; the client points at it."""
    silent = SilentDashboard()
    point_client_at(monkeypatch, silent.url)
    yield silent
    silent.close()


@pytest.fixture(scope="module")
def silent_dashboard_url():
    """The address of a dashboard that never answers, for a whole module's daemon."""
    silent = SilentDashboard()
    yield silent.url
    silent.close()


# --- capture targets of the code scanner (shared by the scanner's and the daemon's tests) ----


@pytest.fixture(scope="session")
def default_qnames():
    """The default capture targets, computed once per run (astroid parses the data libraries)."""
    from tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils import (
        get_default_qnames,
    )

    return frozenset(get_default_qnames())


@pytest.fixture
def capture_file(isolated_user_dirs):
    """capture_targets.yml in the test's own per-user data folder (not created)."""
    return isolated_user_dirs / "data" / "tamrix_helmsy" / "capture_targets.yml"


@pytest.fixture
def seeded_capture_targets(capture_file, default_qnames):
    """The per-user capture-target file holding the default names, as a first scan leaves it."""
    import yaml

    capture_file.parent.mkdir(parents=True, exist_ok=True)
    capture_file.write_text(yaml.safe_dump(set(default_qnames), default_flow_style=False))
    return default_qnames
