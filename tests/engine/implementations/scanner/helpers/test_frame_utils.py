"""Frame constants, file names, source texts, frame keys and hashes, and back frames across
asyncio tasks (gather, task groups, await chains)."""

import asyncio
import inspect
import os
import sys
import threading
import types

import pytest
import xxhash

from tamrix_helmsy.engine.implementations.scanner.helpers import frame_utils
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils import (
    CoroutineHelpers,
    FrameConstants,
    FrameHelpers,
    FrameUtils,
    TaskHelpers,
)
from tamrix_helmsy.engine.utils.cache_utils import LRUCache


@pytest.fixture
def name_cache(monkeypatch):
    """A fresh class-wide name cache for the test."""
    cache = LRUCache(maxlen=32)
    monkeypatch.setattr(FrameUtils, "_filename_cache", cache)
    return cache


def finished_frame():
    """A frame that no longer runs: its position stays as it was."""
    return sys._getframe()


def frame_of_text(globals_=None):
    """The module frame of code compiled from a text."""
    namespace = dict(globals_ or {})
    exec(compile("import sys\ncaptured = sys._getframe()\n", "<string>", "exec"), namespace)
    return namespace["captured"]


def test_constants():
    assert (FrameConstants.FROZEN_PREFIX, FrameConstants.TMP_PREFIX) == ("<frozen", "/tmp")
    assert (FrameConstants.STRING_MARKER, FrameConstants.MAIN_FUNC, FrameConstants.LAMBDA_FUNC) == (
        "<string>", "main", "<lambda>")
    assert FrameConstants.ASYNC_FLAGS == (
        inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR | inspect.CO_ITERABLE_COROUTINE) == 896
    modules = FrameConstants.ASYNCIO_INTERNAL_MODULES
    assert isinstance(modules, frozenset) and len(modules) == 11
    assert {"asyncio.tasks", "asyncio.taskgroups", "asyncio.runners"} <= modules
    assert frame_utils.MAX_TASK_DEPTH == 10
    assert isinstance(TaskHelpers._TASK_GROUP_TYPE, type)


# --- file names ----------------------------------------------------------------------------------


def test_canonic_leaves_bracketed_names_and_caches_the_rest(name_cache, tmp_path, monkeypatch):
    for name in ("<string>", "<>", "<frozen abc>"):
        assert FrameUtils.canonic(name) == name
    assert len(name_cache) == 0
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.canonic("<abc") == str(tmp_path / "<abc")
    assert FrameUtils.canonic("a/../b.py") == str(tmp_path / "b.py")
    monkeypatch.chdir(tmp_path.parent)
    assert FrameUtils.canonic("a/../b.py") == str(tmp_path / "b.py")  # still the cached form
    for index in range(33):
        FrameUtils.canonic(f"/x/{index}.py")
    assert "a/../b.py" not in name_cache.d and len(name_cache) == 32
    assert FrameUtils.canonic("a/../b.py") == str(tmp_path.parent / "b.py")
    with pytest.raises(AttributeError):
        FrameUtils.canonic(3)


@pytest.mark.parametrize(
    "name",
    ["//share/x.py", "///x.py", "a/./b//c/", "../../up.py", "", ".", "/..", "x/..", "/a/b/../..",
     "dir/é/ü.py", "trailing/", "//"],
)
def test_canonic_matches_the_platform_rules(name_cache, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.canonic(name) == os.path.normcase(os.path.abspath(name))


def test_file_names_of_frames(name_cache, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.get_filename_from_frame(frame_of_text()) == "<string>"
    assert FrameUtils.get_filename_from_frame(frame_of_text({"__spec__": None})) == "<string>"
    spec = types.SimpleNamespace(origin="pkg/mod.py")
    assert FrameUtils.get_filename_from_frame(frame_of_text({"__spec__": spec})) == str(
        tmp_path / "pkg" / "mod.py")
    spec = types.SimpleNamespace(origin="/w/pkg/../mod.py")
    assert FrameUtils.get_filename_from_frame(frame_of_text({"__spec__": spec})) == "/w/pkg/../mod.py"
    own = finished_frame()  # this test file's frame: its globals carry a spec, but no "<string>"
    assert FrameUtils.get_filename_from_frame(own) == os.path.abspath(__file__)
    with pytest.raises(TypeError):
        FrameUtils.get_filename_from_frame(frame_of_text({"__spec__": types.SimpleNamespace(origin=None)}))


def test_code_source_reads_the_current_text(tmp_path):
    path = tmp_path / "source.py"
    path.write_text("a = 1\nb = 2")
    assert FrameUtils.get_code_source(str(path)) == "a = 1\nb = 2\n"
    path.write_text("c = 3\n")
    assert FrameUtils.get_code_source(str(path)) == "c = 3\n"
    for name in (str(tmp_path / "missing.py"), "<string>", ""):
        assert FrameUtils.get_code_source(name) == ""


# --- keys and hashes -----------------------------------------------------------------------------


def test_frame_keys():
    def walker():
        yield
        yield

    gen = walker()
    next(gen)
    frame = gen.gi_frame
    assert FrameUtils.build_frame_key(frame) == ((id(frame), 0, frame.f_lasti),)
    registry = FrameRegistry()
    registry.add(frame)
    registry.add(frame)
    key = FrameUtils.build_frame_key(frame=frame, frame_resuse_dict=registry)
    assert key == ((id(frame), 2, frame.f_lasti),)
    next(gen)
    assert FrameUtils.build_frame_key(frame=frame, frame_resuse_dict=registry) != key
    assert FrameUtils.build_frame_key(frame, {frame: 7})[0][1] == 7  # any indexable counter


def reference_hash(frame, seed):
    code = frame.f_code
    data = (code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti,
            id(code))
    return xxhash.xxh64(repr(data).encode(), seed=seed).hexdigest()


@pytest.mark.parametrize("seed", [0, 1, 12345678901234, 2**64 - 1, 2**64 + 5, -1])
def test_frame_hashes_match_the_xxhash_package(seed):
    frame = finished_frame()
    digest = FrameUtils.create_hash_from_frame(frame, seed=seed)
    assert digest == reference_hash(frame, seed)
    assert len(digest) == 16 and digest == digest.lower() and int(digest, 16) >= 0


def test_frame_hashes_of_quoted_names_and_missing_lines():
    namespace = {}
    exec(compile("import sys\ndef it's():\n    return sys._getframe()\n".replace("it's", "f"),
                 "dir/it's \u00e9.py", "exec"), namespace)
    frame = namespace["f"]()
    assert FrameUtils.create_hash_from_frame(frame, seed=3) == reference_hash(frame, 3)
    assert FrameUtils.create_hash_from_frame(frame, seed=3) != FrameUtils.create_hash_from_frame(
        frame, seed=4)
    code = frame.f_code
    stand_in = types.SimpleNamespace(f_code=code, f_lineno=None, f_lasti=4)
    text = repr((code.co_filename, code.co_name, code.co_firstlineno, None, 4, id(code)))
    assert FrameUtils.create_hash_from_frame(stand_in, seed=9) == xxhash.xxh64(
        text.encode(), seed=9).hexdigest()


@pytest.mark.parametrize("size", range(0, 70))
def test_hash_kernel_over_every_tail_length(size):
    frame = types.SimpleNamespace(
        f_code=types.SimpleNamespace(co_filename="f" * size, co_name="n", co_firstlineno=1),
        f_lineno=2, f_lasti=3)
    text = repr(("f" * size, "n", 1, 2, 3, id(frame.f_code)))
    assert FrameUtils.create_hash_from_frame(frame, seed=size) == xxhash.xxh64(
        text.encode(), seed=size).hexdigest()


# --- back frames ---------------------------------------------------------------------------------


def test_back_frames_of_ordinary_frames():
    def inner():
        return FrameUtils.get_back_frame(sys._getframe()), sys._getframe().f_back

    back, expected = inner()
    assert back is expected
    found = []

    def outermost():
        frame = sys._getframe()
        while frame.f_back is not None:
            frame = frame.f_back
        found.append(FrameUtils.get_back_frame(frame, default_base_frame=sys._getframe()))

    thread = threading.Thread(target=outermost)
    thread.start()
    thread.join()
    assert found == [None]  # no caller: never the default


def test_an_async_frame_without_a_running_loop_gives_its_caller():
    async def coroutine():
        return FrameUtils.get_back_frame(sys._getframe())

    coro = coroutine()
    with pytest.raises(StopIteration) as stopped:
        coro.send(None)
    assert stopped.value.value is sys._getframe()


def test_a_coroutine_awaited_in_the_same_task_gives_the_awaiting_frame():
    async def inner():
        return FrameUtils.get_back_frame(sys._getframe()), FrameHelpers.find_task_for_frame(
            sys._getframe())

    async def outer():
        back, task = await inner()
        return back is sys._getframe(), task

    same, task = asyncio.run(outer())
    assert same and task is None


def test_a_gathered_coroutine_gives_the_gathering_frame():
    async def child():
        return FrameUtils.get_back_frame(sys._getframe())

    async def gatherer():
        (back,) = await asyncio.gather(child())
        return back, sys._getframe()

    back, gathering = asyncio.run(gatherer())
    assert back is gathering


def test_a_task_group_member_gives_the_frame_that_holds_the_group():
    async def child():
        return FrameUtils.get_back_frame(sys._getframe())

    async def holder():
        async with asyncio.TaskGroup() as group:
            task = group.create_task(child())
        return task.result(), sys._getframe()

    back, holding = asyncio.run(holder())
    assert back is holding


def test_the_main_task_without_a_waiting_parent_gives_its_caller_link():
    async def main():
        frame = sys._getframe()
        return FrameUtils.get_back_frame(frame, sys._getframe()), frame.f_back

    back, link = asyncio.run(main())
    assert back is link and back.f_globals["__name__"] == "asyncio.events"


RELAY = """
import asyncio

async def relay(coro):
    (value,) = await asyncio.gather(coro)
    return value
"""


def relays():
    """A coroutine function defined in a namespace named like asyncio's own modules."""
    namespace = {"__name__": "asyncio.tasks"}
    exec(compile(RELAY, "relay.py", "exec"), namespace)
    return namespace["relay"]


@pytest.mark.parametrize("levels, depth, found", [(3, 10, True), (10, 10, True), (11, 10, False),
                                                  (3, 2, False)])
def test_parents_with_only_asyncio_frames_are_passed_up_to_the_depth_bound(
    monkeypatch, levels, depth, found
):
    monkeypatch.setattr(frame_utils, "MAX_TASK_DEPTH", depth)
    relay = relays()

    async def leaf():
        return FrameUtils.get_back_frame(sys._getframe())

    async def main():
        coro = leaf()
        for _ in range(levels):
            coro = relay(coro)
        return await coro, sys._getframe()

    back, main_frame = asyncio.run(main())
    assert (back is main_frame) is found
    assert found or back is None


def test_await_chains_are_walked_lazily_and_stop_at_a_repeat():
    assert list(CoroutineHelpers.iter_coro_chain(None)) == []
    reads = []

    class Step:
        def __init__(self, name):
            self.name, self.cr_frame, self.next = name, None, None

        @property
        def cr_await(self):
            reads.append(self.name)
            return self.next

    a, b = Step("a"), Step("b")
    a.next, b.next = b, a
    chain = CoroutineHelpers.iter_coro_chain(a)
    assert next(chain) == (a, None) and reads == []
    assert [pair[0] for pair in chain] == [b]
    assert reads == ["a", "b"]

    async def waiting():
        await future

    async def run():
        global future
        loop = asyncio.get_running_loop()
        globals()["future"] = loop.create_future()
        coro = waiting()
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        pairs = list(CoroutineHelpers.iter_coro_chain(coro))
        last = FrameHelpers.last_user_frame_in_task(task)
        globals()["future"].set_result(None)
        await task
        return pairs, last, FrameHelpers.last_user_frame_in_task(task), coro

    pairs, last, after, coro = asyncio.run(run())
    assert [type(obj).__name__ for obj, _ in pairs] == ["coroutine", "FutureIter"]
    assert pairs[0][1] is last and pairs[1][1] is None
    assert after is None  # a finished task has no frame


def test_frame_kinds():
    async def user_coroutine():
        return sys._getframe()

    async def user_generator():
        yield sys._getframe()

    coro_frame = asyncio.run(user_coroutine())
    agen = user_generator()
    agen_frame = asyncio.run(agen.__anext__())
    assert FrameHelpers.is_async_user_frame(coro_frame)
    assert FrameHelpers.is_async_user_frame(agen_frame)
    assert not FrameHelpers.is_async_user_frame(finished_frame())
    internal = {"__name__": "asyncio.locks"}
    exec("import sys\nasync def c():\n    return sys._getframe()\n", internal)
    internal_frame = asyncio.run(internal["c"]())
    assert FrameHelpers.is_internal_frame(internal_frame)
    assert not FrameHelpers.is_async_user_frame(internal_frame)
    bare = types.SimpleNamespace(f_globals={})
    assert not FrameHelpers.is_internal_frame(bare)
    unlisted = types.SimpleNamespace(f_globals={"__name__": "asyncio.subprocess"})
    assert not FrameHelpers.is_internal_frame(unlisted)


def test_parent_strategies_skip_the_child_and_recognise_task_groups_by_kind(monkeypatch):
    async def child(ready, release):
        ready.set()
        await release.wait()

    async def main():
        ready, release = asyncio.Event(), asyncio.Event()
        task = asyncio.create_task(child(ready, release))
        duck = types.SimpleNamespace(_tasks={task}, _parent_task=None, _aborting=False)
        await ready.wait()
        results = {
            "gather": TaskHelpers._gather_parent_of(task),
            "typed": TaskHelpers._taskgroup_parent_of(task),
        }
        monkeypatch.setattr(TaskHelpers, "_TASK_GROUP_TYPE", None)
        results["duck"] = TaskHelpers._taskgroup_parent_of(task)
        release.set()
        await task
        del duck
        return results, asyncio.current_task()

    results, main_task = asyncio.run(main())
    assert results == {"gather": None, "typed": None, "duck": main_task}
