"""Every kind of class and function the native toolkit makes, seen from Python."""

import asyncio
import dataclasses
import enum
import inspect
import pickle
import sys
import typing
import weakref

import pytest

samples = pytest.importorskip("tamrix_helmsy._toolkit_samples")


def test_frozen_dataclass_fields_defaults_and_custom_dunders():
    Point = samples.Point
    assert dataclasses.is_dataclass(Point)
    assert [f.name for f in dataclasses.fields(Point)] == ["name", "x", "tags"]
    a, b = Point("a"), Point("a", 2.0)
    assert a.x == 0.0 and a.tags == [] and a.tags is not Point("c").tags
    assert a == b and hash(a) == hash(b)  # custom __eq__/__hash__ compare names only
    assert repr(a) == "Point<a>"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.x = 1.0
    with pytest.raises(ValueError, match="A point needs a name"):
        Point("")
    assert Point.__doc__ == "A named point." and Point.__module__ == samples.__name__
    assert pickle.loads(pickle.dumps(b)).x == 2.0


def test_enumerations_plain_and_string_valued():
    assert [m.name for m in samples.Color] == ["RED", "GREEN"]
    assert samples.Color(2) is samples.Color.GREEN
    assert issubclass(samples.Mode, str) and issubclass(samples.Mode, enum.Enum)
    assert samples.Mode.FAST == "fast" and samples.Mode("slow") is samples.Mode.SLOW
    assert pickle.loads(pickle.dumps(samples.Mode.FAST)) is samples.Mode.FAST


def test_abstract_classes_refuse_instances_and_reach_abstract_bodies():
    with pytest.raises(TypeError, match="abstract"):
        samples.Shape()
    square = samples.Square(3)
    assert square.area == 9
    assert square.scale(2) is None and square.side == 6
    assert samples.Shape.area.__isabstractmethod__


def test_generic_base_is_subscriptable():
    alias = samples.Box[int]
    assert typing.get_origin(alias) is samples.Box
    assert samples.Box(5).get() == 5
    assert typing.get_type_hints(samples.Box.get)["return"] is samples.T


def test_plain_class_keeps_instance_dict_and_method_kinds():
    bag = samples.Bag(a=1)
    assert bag.__dict__ == {"a": 1}
    assert isinstance(samples.Bag.empty(), samples.Bag)
    assert samples.Bag.describe(3) == "bag of 3"
    assert samples.Bag.kind == "bag"


def test_named_tuple_and_runtime_protocol():
    pair = samples.Pair(1)
    assert pair == (1, 0) and pair._fields == ("left", "right")

    class Sized:
        def size(self):
            return 1

    assert isinstance(Sized(), samples.SupportsSize)
    assert not isinstance(object(), samples.SupportsSize)


def test_pydantic_model_aliases_defaults_and_validators():
    import pydantic

    settings = samples.Settings(settingName="s")
    assert settings.name == "s" and settings.level == 1 and settings.labels == []
    assert samples.Settings(name="by-name").name == "by-name"
    with pytest.raises(pydantic.ValidationError, match="level must not be negative"):
        samples.Settings(name="x", level=-1)
    with pytest.raises(pydantic.ValidationError, match="name is forbidden"):
        samples.Settings(name="forbidden")
    assert settings.model_dump(by_alias=True) == {"settingName": "s", "level": 1, "labels": []}


def test_sqlalchemy_model_round_trips_through_a_session():
    from sqlalchemy import create_engine, select
    from sqlalchemy.orm import Session

    engine = create_engine("sqlite://")
    samples.SampleBase.metadata.create_all(engine)
    with Session(engine) as session:
        session.add(samples.SampleRecord(name="first"))
        session.commit()
        row = session.scalars(select(samples.SampleRecord)).one()
        assert (row.id, row.name, row.note) == (1, "first", None)


def test_context_manager_runs_exit_on_error_and_propagates():
    log = []
    with samples.tracked(log) as value:
        assert value == "value"
    with pytest.raises(KeyError):
        with samples.tracked(log):
            raise KeyError("x")
    assert log == ["enter", "exit", "enter", "exit with error"]


def test_memo_has_lru_cache_semantics():
    samples.square.cache_clear()
    del samples.square_calls[:]
    assert samples.square(3) == 9 and samples.square(3) == 9
    assert samples.square_calls == [3]
    assert samples.square.cache_info().hits == 1
    assert inspect.signature(samples.square) == inspect.signature(samples.square.__wrapped__)


def test_functions_have_a_real_python_surface():
    fn = samples.every_kind
    assert str(inspect.signature(fn)) == "(a, /, b: int = 2, *args, c: str = 'x', **kwargs) -> tuple"
    assert fn(1, 2, 3, c="y", d=4) == (1, 2, (3,), "y", {"d": 4})
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        "every_kind", "every_kind", samples.__name__)
    assert weakref.ref(fn)() is fn
    with pytest.raises(TypeError):
        fn(a=1)  # positional-only


def test_coroutine_functions_are_awaitable():
    assert inspect.iscoroutinefunction(samples.double_later)
    assert asyncio.run(samples.double_later(21)) == 42
    assert samples.double_later.__doc__ == "Doubles a value asynchronously."


def test_eager_coroutines_complete_without_suspending():
    assert inspect.iscoroutinefunction(samples.double_now)
    coroutine = samples.double_now(21)
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert stop.value.value == 42


def test_coroutines_turn_caught_errors_into_their_own():
    async def failing():
        await asyncio.sleep(0)
        raise ValueError("bad")

    async def other():
        await asyncio.sleep(0)
        raise KeyError("k")

    async def fine():
        await asyncio.sleep(0)
        return 7

    with pytest.raises(LookupError, match="lookup failed: bad") as caught:
        asyncio.run(samples.await_as_lookup(failing()))
    assert type(caught.value) is LookupError
    assert isinstance(caught.value.__cause__, ValueError)
    assert caught.value.__context__ is caught.value.__cause__
    with pytest.raises(KeyError):
        asyncio.run(samples.await_as_lookup(other()))
    assert asyncio.run(samples.await_as_lookup(fine())) == 7
    assert list(inspect.signature(samples.await_as_lookup).parameters) == ["awaitable"]


def test_methods_bind_and_carry_qualified_names():
    assert samples.Square.scale.__qualname__ == "Square.scale"
    bound = samples.Square(1).scale
    assert inspect.ismethod(bound)
    assert list(inspect.signature(bound).parameters) == ["factor"]


def test_lazy_exports_resolve_on_first_access_and_name_what_is_not_there_yet():
    from tamrix_helmsy.core.issues import Issue
    from tamrix_helmsy.core.store import Store

    assert samples.Issue is Issue
    assert samples.StoreAlias is Store and "StoreAlias" in vars(samples)
    assert samples.store_module is sys.modules["tamrix_helmsy.core.store"]
    for name in ("defined_later", "from_a_later_module", "from_a_later_package"):
        with pytest.raises(AttributeError, match=f"^'{name}' of tamrix_helmsy._toolkit_samples is "
                                                 "not available yet in this version of tamrix_helmsy"):
            getattr(samples, name)
        assert not hasattr(samples, name)
    with pytest.raises(AttributeError, match="has no attribute 'unlisted'"):
        samples.unlisted


def test_generators_are_lazy_and_follow_the_generator_protocol():
    import collections.abc

    del samples.countdown_made[:]
    gen = samples.countdown(3)
    assert isinstance(gen, collections.abc.Generator)
    assert samples.countdown_made == []  # nothing made before it is asked for
    assert next(gen) == 3 and samples.countdown_made == [3]
    assert list(gen) == [2, 1] and list(gen) == []
    closed = samples.countdown(5)
    closed.close()
    assert list(closed) == []
    thrown = samples.countdown(5)
    with pytest.raises(ValueError, match="stop"):
        thrown.throw(ValueError("stop"))
    assert list(thrown) == []


NATIVE_MUTEX = """
import threading, time
from tamrix_helmsy import _toolkit_samples as samples

order = []

def slow():
    order.append("first in")
    time.sleep(0.2)  # gives the interpreter lock up while the mutex is held
    order.append("first out")

first = threading.Thread(target=samples.holding_mutex, args=(slow,))
first.start()
while not order:
    time.sleep(0.001)
# This thread now blocks on the mutex; holding the interpreter lock meanwhile would keep the
# first thread from ever waking up.
samples.holding_mutex(lambda: order.append("second"))
first.join()
print(order)
"""


def test_native_mutex_waits_without_the_interpreter_lock_and_refuses_reentry():
    import subprocess
    import sys

    try:  # in a process of its own: a hang fails this test, not the run
        done = subprocess.run([sys.executable, "-c", NATIVE_MUTEX], capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a thread waiting for the native mutex kept the interpreter lock")
    assert done.stdout.strip() == "['first in', 'first out', 'second']", done.stderr
    with pytest.raises(RuntimeError, match="taken again"):
        samples.holding_mutex(lambda: samples.holding_mutex(lambda: None))
    assert samples.holding_mutex(lambda: 7) == 7  # released after the failure
