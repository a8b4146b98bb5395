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


class held_port:
    """Holds the port, as another program would, for the body of a `with`; when another program
    holds it already, that is the same situation. Skips when the port can be held by no one."""

    def __enter__(self):
        import socket

        self.holder = socket.socket()
        self.holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.holder.bind(("127.0.0.1", PORT))
            self.holder.listen()
        except OSError:
            self.holder.close()
            self.holder = None
            if port_is_free():
                pytest.skip(f"port {PORT} could not be held for the test")
        return self

    def __exit__(self, *exc):
        if self.holder is not None:
            self.holder.close()
