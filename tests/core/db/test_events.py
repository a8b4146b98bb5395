import gc
import weakref

import pytest

from tamrix_helmsy.core.db import events
from tamrix_helmsy.core.db.events import (
    EVENT_HANDLERS,
    Events,
    add_global_handler,
    handle_event,
    register_handler,
    remove_global_handler,
)


@pytest.fixture
def calls():
    log = []
    added = []

    def add_global(handler):
        added.append(handler)
        add_global_handler(handler)

    yield log, add_global
    for handler in added:
        remove_global_handler(handler)
    EVENT_HANDLERS.pop(Events._TEST, None)
    EVENT_HANDLERS.pop(Events._TEST2, None)


def test_surface():
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]
    assert [e.value for e in Events][-2:] == ["test-event", "test-event-2"]
    assert Events("scan-started") is Events.SCAN_STARTED
    assert not isinstance(Events.SCAN_STARTED, str)
    assert len(Events) == 15
    assert Events("scan-failed") is Events.SCAN_FAILED


def test_event_without_handlers_creates_empty_set():
    assert handle_event(Events._TEST2, 1) is None
    assert len(EVENT_HANDLERS[Events._TEST2]) == 0


def test_per_event_and_global_dispatch_order_and_arguments(calls):
    log, add_global = calls

    def handler(*args):
        log.append(("event", args))

    def spy(event, *args):
        log.append(("global", event, args))

    register_handler(Events._TEST, handler)
    register_handler(Events._TEST, handler)  # a set: called once
    add_global(spy)
    handle_event(Events._TEST, 1, "x")
    assert log == [("event", (1, "x")), ("global", Events._TEST, (1, "x"))]


def test_one_function_as_event_and_global_handler_is_called_twice(calls):
    log, add_global = calls

    def both(*args):
        log.append(args)

    register_handler(Events._TEST, both)
    add_global(both)
    handle_event(Events._TEST, 1, "x")
    assert log == [(1, "x"), (Events._TEST, 1, "x")]


def test_string_key_is_a_different_event(calls):
    log, add_global = calls

    def handler(*args):
        log.append("called")

    register_handler(Events._TEST, handler)
    add_global(lambda event, *args: log.append(event))
    handle_event("test-event")
    assert log == ["test-event"]


class Owner:
    def __init__(self, log):
        self.log = log

    def method(self, *args):
        self.log.append("bound method")


@pytest.mark.parametrize("make_handler", [
    lambda log: (lambda *a: log.append("lambda")),
    lambda log: Owner(log).method,
], ids=["lambda", "bound-method"])
def test_unreferenced_per_event_handler_is_never_called(calls, make_handler):
    log, _ = calls
    register_handler(Events._TEST, make_handler(log))
    gc.collect()
    handle_event(Events._TEST)
    assert log == []


def test_per_event_handlers_are_weak_and_globals_strong(calls):
    log, add_global = calls

    def make_global():
        return lambda event, *a: log.append("global")

    handler = make_global()
    ref = weakref.ref(handler)
    add_global(handler)
    del handler
    gc.collect()
    handle_event(Events._TEST)
    assert log == ["global"] and ref() is not None
    assert remove_global_handler(ref()) is True
    assert remove_global_handler(ref()) is False


def test_nested_events_are_dispatched_depth_first(calls):
    log, add_global = calls

    def outer(*args):
        handle_event(Events._TEST2, "inner")

    register_handler(Events._TEST, outer)
    add_global(lambda event, *args: log.append(event))
    handle_event(Events._TEST, "outer")
    assert log == [Events._TEST2, Events._TEST]


def test_handler_error_stops_dispatch_and_reaches_raiser(calls):
    log, add_global = calls

    def failing_a(*args):
        log.append("a")
        raise RuntimeError("handler failed")

    def failing_b(*args):
        log.append("b")
        raise RuntimeError("handler failed")

    register_handler(Events._TEST, failing_a)
    register_handler(Events._TEST, failing_b)
    add_global(lambda event, *args: log.append(event))
    with pytest.raises(RuntimeError, match="handler failed"):
        handle_event(Events._TEST)
    # Whichever handler of the set ran first, its error ended the dispatch.
    assert log in (["a"], ["b"])
    with pytest.raises(TypeError):
        handle_event(Events._TEST2, other=1)
