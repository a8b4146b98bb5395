"""The daemon as the editor meets it: the console script in a subprocess on free loopback
ports, a real pyzmq peer (a SUB on the publish port, a PUB bound on the subscribe port), and
per-user folders and databases in the test's temporary folder."""

import json
import os
import socket
import subprocess
import sys
import time

import pytest
import zmq

# Secrets set in the daemon's environment: none of them may show in a reply or a console line.
SECRETS = {"TAMRIX_TOKEN": "tok-daemon-secret-3141",
           "TAMRIX_DASHBOARD_PASSWORD": "dash-pw-secret-2718",
           "TAMRIX_USER_ID_KEY": "user-id-key-secret-21"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daemon_command():
    script = os.path.join(os.path.dirname(sys.executable), "tamrix-helmsy-daemon")
    return [script] if os.path.exists(script) else [
        sys.executable, "-c", "from tamrix_helmsy.engine.daemons.full.daemon import main; main()"]


class DaemonPeer:
    """One daemon process and the editor's two sockets."""

    def __init__(self, tmp_path, env, extra_args=()):
        self.publish_port, self.subscribe_port = free_port(), free_port()
        self.out_path = tmp_path / f"daemon-{self.publish_port}.out"
        self.out = open(self.out_path, "w")
        self.process = subprocess.Popen(
            daemon_command() + ["--publish-port", str(self.publish_port),
                                "--subscribe-port", str(self.subscribe_port), *extra_args],
            env=env, stdout=self.out, stderr=subprocess.STDOUT, cwd=tmp_path)
        self.zmq = zmq.Context()
        self.sub = self.zmq.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        self.sub.connect(f"tcp://127.0.0.1:{self.publish_port}")
        self.sub.setsockopt_string(zmq.SUBSCRIBE, "")
        self.pub = self.zmq.socket(zmq.PUB)
        self.pub.setsockopt(zmq.LINGER, 0)
        self.pub.bind(f"tcp://127.0.0.1:{self.subscribe_port}")
        self.replies = []

    def send(self, message):
        self.pub.send_json(message)

    def send_raw(self, data: bytes):
        self.pub.send(data)

    def recv(self, timeout=60.0):
        if self.sub.poll(int(timeout * 1000)):
            reply = self.sub.recv_json()
            self.replies.append(reply)
            return reply
        return None

    def until(self, reply_type, timeout=90.0):
        """Every reply up to and including the first of `reply_type`."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = self.recv(max(0.05, deadline - time.monotonic()))
            if reply is None:
                break
            seen.append(reply)
            if reply["type"] == reply_type:
                return seen
        raise AssertionError(f"no {reply_type!r} reply; got {seen}; console:\n{self.console()}")

    def connect(self, timeout=90.0):
        """Pings until a ping is answered: the start-up pong comes first, and requests sent
        before the daemon's subscriber has connected are lost."""
        pongs = 0
        deadline = time.monotonic() + timeout
        while pongs < 2:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"daemon did not answer; console:\n{self.console()}")
            self.send({"action": "ping"})
            reply = self.recv(0.3)
            if reply is not None and reply["type"] == "pong":
                pongs += 1
        while self.recv(0.3) is not None:
            pass
        self.replies.clear()
        return self

    def console(self):
        self.out.flush()
        return self.out_path.read_text()

    def exit(self, timeout=30):
        self.send({"action": "exit"})
        return self.process.wait(timeout)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.sub.close()
        self.pub.close()
        self.zmq.term()
        self.out.close()


def daemon_environment(dashboard_url, **settings):
    """The process environment with the secrets, no language models, the given dashboard and
    settings."""
    env = dict(os.environ)
    env.update(SECRETS)
    env.update({"TAMRIX_LLM_ENABLED": "0", "TAMRIX_DASHBOARD_URL": dashboard_url,
                "PYTHONUNBUFFERED": "1"}, **settings)
    for name in ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY"):
        env.pop(name, None)
    return env


@pytest.fixture
def daemon_env(tmp_path, isolated_user_dirs, closed_port):
    """The daemon's environment: the test's per-user folders and databases, the secrets, no
    language models, an unreachable dashboard unless a test points it elsewhere."""
    return daemon_environment(closed_port)


@pytest.fixture(scope="module")
def module_daemon(tmp_path_factory):
    """Starts daemons that serve a whole test module (building a daemon's scanner takes long):
    start(dashboard_url) gives a connected peer whose per-user folders and databases lie in a
    folder of their own; the peer's `env` and `folder` say which."""
    peers = []

    def start(dashboard_url):
        folder = tmp_path_factory.mktemp("daemon")
        home = folder / "home"
        env = daemon_environment(
            dashboard_url, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
            XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"),
            XDG_STATE_HOME=str(home / "state"), TAMRIX_DSN=f"sqlite:///{folder / 'engine.db'}",
            TAMRIX_HELMSY_DSN=f"sqlite:///{folder / 'library.db'}")
        peer = DaemonPeer(folder, env)
        peer.env, peer.folder = env, folder
        peers.append(peer)
        return peer.connect()

    yield start
    for peer in peers:
        peer.close()


@pytest.fixture
def start_daemon(tmp_path, daemon_env):
    peers = []

    def start(env=None, connect=True, extra_args=()):
        peer = DaemonPeer(tmp_path, env or daemon_env, extra_args)
        peers.append(peer)
        return peer.connect() if connect else peer

    yield start
    for peer in peers:
        peer.close()


def assert_no_secret(*texts):
    for text in texts:
        if not isinstance(text, str):
            text = json.dumps(text)
        for name, secret in SECRETS.items():
            assert secret not in text, f"{name} leaked"


@pytest.fixture
def no_secret():
    """Asserts that none of the daemon's secrets shows in the given texts or replies."""
    return assert_no_secret


@pytest.fixture
def secrets():
    return dict(SECRETS)


@pytest.fixture
def engine_rows():
    """The (event type, label) of every telemetry event stored in the daemon's engine database
    of the given environment."""
    def rows(env):
        import sqlalchemy
        engine = sqlalchemy.create_engine(env["TAMRIX_DSN"])
        try:
            with engine.connect() as connection:
                return connection.execute(sqlalchemy.text(
                    "SELECT event_type, label FROM telemetry_event")).fetchall()
        except sqlalchemy.exc.OperationalError:
            return []
        finally:
            engine.dispose()

    return rows


class RecordingPublisher:
    """A publisher that keeps every message it is given, as the peer would decode it."""

    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))


@pytest.fixture
def recording_publisher():
    """A new `RecordingPublisher` for each call: handlers run in process publish to it."""
    return RecordingPublisher
