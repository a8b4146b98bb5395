"""Fixtures shared by the tests of the objects that live in the library database."""

import os

import pytest


@pytest.fixture
def library_session():
    """The thread's library database session, on the test's own fresh database."""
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
    yield session.get_session()
    reset()


@pytest.fixture
def raised():
    """Every event raised during the test, as (event, arguments) pairs."""
    from tamrix_helmsy.core.db.events import add_global_handler, remove_global_handler

    log = []

    def spy(event, *args):
        log.append((event, args))

    add_global_handler(spy)
    yield log
    remove_global_handler(spy)


@pytest.fixture
def bare_bus():
    """The event bus without its per-event handlers (the database handlers among them), so a
    test sees only what the code under test raises; restored afterwards."""
    import weakref

    from tamrix_helmsy.core.db.events import EVENT_HANDLERS

    saved = {event: list(handlers) for event, handlers in EVENT_HANDLERS.items()}
    EVENT_HANDLERS.clear()
    yield EVENT_HANDLERS
    EVENT_HANDLERS.clear()
    for event, handlers in saved.items():
        EVENT_HANDLERS[event] = weakref.WeakSet(handlers)
