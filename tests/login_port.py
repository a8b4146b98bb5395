"""The login server's fixed port, shared by every test run on this machine: tests that need it
take it through `login_port` and skip when another run holds it."""

import errno
import socket

import pytest

PORT = 6060


def port_is_free():
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", PORT))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return False
            raise
    return True


def require_free_port():
    if not port_is_free():
        pytest.skip(f"port {PORT} is held by another program (another test run?)")


def skip_if_taken_meanwhile(error):
    """A sign-in that found the port taken between the check and its own bind."""
    if isinstance(error, OSError) and str(PORT) in str(error):
        pytest.skip(f"port {PORT} was taken by another program during the test")
    raise error
