"""Each test of the engine database starts from a database module that has built nothing yet,
pointed at the test's own database."""

import pytest


@pytest.fixture(autouse=True)
def fresh_engine_session(fresh_engine_session):
    yield fresh_engine_session
