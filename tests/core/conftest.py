"""Fixtures shared by the tests of the objects that live in the library database."""

import pytest


@pytest.fixture
def library_session(fresh_library_session):
    """The thread's library database session, on the test's own fresh database."""
    yield fresh_library_session.get_session()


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
