"""Scans write the library database: each test starts from a session module that has built
nothing yet, pointed at the test's own temporary database."""

import os

import pytest


@pytest.fixture(autouse=True)
def fresh_library_session():
    import tamrix_helmsy.core.db.models.session as session

    def reset():
        if session._Session is not None:
            session._Session.remove()
        if session._engine is not None:
            session._engine.dispose()
        session._engine = None
        session._Session = None
        setattr(session, "__migrated", False)
        session._migrated_url = None

    reset()
    session._dsn = os.environ["TAMRIX_HELMSY_DSN"]
    yield session
    reset()
