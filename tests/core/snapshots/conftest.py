"""Scans write the library database: each test starts from a session module that has built
nothing yet, pointed at the test's own temporary database."""

import pytest


@pytest.fixture(autouse=True)
def fresh_library_session(fresh_library_session):
    yield fresh_library_session
