"""The registries the tracer shares across threads: user code, parsers, loop variables, user
functions and frame use counts."""

import subprocess
import sys
import threading
import time

import astroid
import pytest

from tamrix_helmsy.engine.implementations.scanner.ast_parser import AstParser
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils import FrameUtils
from tamrix_helmsy.engine.implementations.scanner.helpers.loop_var_registry import (
    LoopVarRegistry,
)
from tamrix_helmsy.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.user_code_registry import (
    UserCodeRegistry,
)
from tamrix_helmsy.engine.implementations.scanner.helpers.user_function_registry import (
    UserFunctionRegistry,
)

USER_FILE = "import sys\n\ndef here():\n    return sys._getframe()\n\ndef there():\n    return sys._getframe()\n"


def run_threads(count, target, *args):
    threads = [threading.Thread(target=target, args=args) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)


def frame_named(filename):
    namespace = {}
    exec(compile("import sys\nframe = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


# --- user code -----------------------------------------------------------------------------------


def test_without_skip_paths_everything_is_user_code_and_nothing_is_cached():
    registry = UserCodeRegistry()
    for name in ("<frozen abc>", "/tmp/x.py", "/usr/lib/python3.11/os.py"):
        assert registry.is_user_code(frame_named(name)) and registry.is_user_code_file(name)
    assert registry._user_code_cache == {}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("<string>", True),
        ("<stdin>", True),
        ("<frozen zipimport>", False),
        ("/tmp/x.py", False),
        ("/tmp", False),
        ("/tmpdata/x.py", True),
        ("/opt/pkgs/lib/a.py", False),
        ("/opt/pkgs", False),
        ("/opt/pkgs-extra/a.py", True),
        ("/opt/pkgsx", True),
        ("/srv/trailing/a.py", False),
        ("/srv/trailing-not/a.py", True),
        ("/home/me/project/main.py", True),
    ],
)
def test_user_code_rules_compare_whole_path_components(name, expected):
    registry = UserCodeRegistry(skip_module_paths={"/opt/pkgs", "/srv/trailing/"})
    assert registry.is_user_code(frame_named(name)) is expected
    assert registry._user_code_cache == {name: expected}
    assert UserCodeRegistry(skip_module_paths=set()).is_user_code_file(name) is (
        expected or name.startswith("/opt") or name.startswith("/srv"))


def test_initial_decisions_win_until_cleared():
    initial = {"/opt/pkgs/mine.py": True, "<attrs generated methods jsonschema._types.TypeChecker>": False}
    registry = UserCodeRegistry(initial_user_code_cache=initial, skip_module_paths=["/opt/pkgs"])
    initial["/opt/pkgs/late.py"] = True  # the registry keeps its own copy
    assert registry.is_user_code_file("/opt/pkgs/mine.py")
    assert not registry.is_user_code_file("<attrs generated methods jsonschema._types.TypeChecker>")
    assert not registry.is_user_code_file("/opt/pkgs/late.py")
    registry.clear()
    assert registry.is_user_code_file("<attrs generated methods jsonschema._types.TypeChecker>")
    assert not registry.is_user_code_file("/opt/pkgs/mine.py")
    assert registry._skip_module_paths == frozenset({"/opt/pkgs"})


def test_relative_file_names_are_decided_on_their_absolute_form(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = UserCodeRegistry(skip_module_paths=set())
    registry.is_user_code_file("pkg/../mod.py")
    absolute = FrameUtils.canonic("pkg/../mod.py")
    assert list(registry._user_code_cache) == [absolute]


def test_threads_asking_about_one_new_file_agree():
    registry = UserCodeRegistry(skip_module_paths={"/opt/pkgs"})
    frame = frame_named("/home/me/new.py")
    answers = []
    run_threads(8, lambda: answers.extend(registry.is_user_code(frame) for _ in range(200)))
    assert set(answers) == {True} and registry._user_code_cache == {"/home/me/new.py": True}


# --- frame use counts, loop variables, user functions --------------------------------------------


def test_frame_use_counts():
    registry, frame = FrameRegistry(), sys._getframe()
    assert registry[frame] == 0 and registry._frames == {}
    registry.add(frame)
    registry.add(frame)
    assert registry[frame] == 2 and registry._frames == {id(frame): 2}
    registry.clear()
    assert registry[frame] == 0
    run_threads(8, lambda: [registry.add(frame) for _ in range(500)])
    assert registry[frame] == 4000


def test_loop_variable_registry():
    registry = LoopVarRegistry()
    registry.update([])
    assert registry.get_all() == set()
    registry.update([("i", 2), ("i", 2), ("i", 5)])
    registry.update((pair for pair in [("j", 3)]))
    snapshot = registry.get_all()
    assert snapshot == {("i", 2), ("i", 5), ("j", 3)} and snapshot is not registry.get_all()
    registry.update([("k", 9)])
    snapshot.clear()
    assert ("k", 9) in registry.get_all() and len(registry.get_all()) == 4
    registry.clear()
    assert registry.get_all() == set()


def test_user_function_registry():
    registry = UserFunctionRegistry()
    assert "f" not in registry
    registry.add("f")
    registry.add("f")
    assert "f" in registry and "F" not in registry and registry.get_all() == {"f"}
    registry.clear()
    assert "f" not in registry and registry.get_all() == set()


def test_concurrent_adds_lose_nothing():
    loops, functions = LoopVarRegistry(), UserFunctionRegistry()
    counter = iter(range(10**6))
    lock = threading.Lock()

    def work():
        for _ in range(300):
            with lock:
                n = next(counter)
            loops.update([(f"v{n}", n)])
            functions.add(f"f{n}")

    run_threads(8, work)
    assert len(loops.get_all()) == 2400 and len(functions.get_all()) == 2400


# --- parsers -------------------------------------------------------------------------------------


@pytest.fixture
def parsers(seeded_capture_targets):
    return ParserRegistry()


@pytest.fixture
def counted_reads(monkeypatch):
    """Counts (and optionally slows down) the registry's reads of source files."""
    reads = []
    original = FrameUtils.get_code_source.__func__
    delay = {"seconds": 0.0}

    def read(cls, filepath):
        reads.append(filepath)
        time.sleep(delay["seconds"])  # releases the interpreter lock, as file reads do
        return original(cls, filepath)

    monkeypatch.setattr(FrameUtils, "get_code_source", classmethod(read))
    return reads, delay


def test_one_parser_per_file_shared_by_threads_and_functions(parsers, counted_reads, user_module):
    reads, delay = counted_reads
    delay["seconds"] = 0.05
    module = user_module("shared_parser", USER_FILE)
    here, there = module.here(), module.there()
    results = []
    run_threads(6, lambda: results.append(parsers.get_or_create(here)))
    assert len({id(p) for p in results}) == 1 and len(reads) == 1
    assert parsers.get(there) is results[0] and parsers.get_or_create(there) is results[0]
    assert results[0].get_func_name(4) == "here"
    assert len(reads) == 1


def test_scanned_text_and_unreadable_files(parsers, counted_reads):
    reads, _ = counted_reads
    scanned = AstParser("x = 1")
    parsers["<string>"] = scanned
    text_frame = frame_named("<string>")
    assert parsers.get(text_frame) is scanned and parsers.get_or_create(text_frame) is scanned
    stdin = frame_named("<stdin>")
    assert parsers.get(stdin) is None and "<stdin>" not in parsers._parser_dict
    empty = parsers.get_or_create(stdin)
    assert dict(empty.line_mappings) == {} and parsers.get_or_create(stdin) is empty
    assert reads == ["<stdin>"]


def test_clear_replace_and_failed_builds(parsers, user_module, user_code_dir):
    module = user_module("replaced", USER_FILE)
    frame = module.here()
    first = parsers.get_or_create(frame)
    replacement = AstParser("y = 2")
    parsers.set(frame, replacement)
    assert parsers.get_or_create(frame) is replacement
    parsers.clear()
    assert parsers.get(frame) is None
    with pytest.raises(KeyError, match="<string>"):
        parsers["<string>"]
    rebuilt = parsers.get_or_create(frame)
    assert rebuilt is not first and first.get_func_name(4) == "here"  # still usable
    broken = user_module("broken_later", "import sys\ndef here():\n    return sys._getframe()\n")
    broken_frame = broken.here()
    (user_code_dir / "broken_later.py").write_text("def (:\n")
    with pytest.raises(astroid.exceptions.AstroidSyntaxError):
        parsers.get_or_create(broken_frame)
    assert parsers.get(broken_frame) is None
    assert parsers.get(frame) is rebuilt  # the registry stays usable


SHARED_REGISTRIES = """
import importlib.util, sys, threading, time

from tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils import FrameUtils
from tamrix_helmsy.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.user_code_registry import (
    UserCodeRegistry)
from tamrix_helmsy.engine.implementations.scanner.helpers.user_function_registry import (
    UserFunctionRegistry)

spec = importlib.util.spec_from_file_location("slow_parser", sys.argv[1])
module = importlib.util.module_from_spec(spec)
sys.modules["slow_parser"] = module
spec.loader.exec_module(module)
frame = module.here()
reads = []
original = FrameUtils.get_code_source.__func__

def slow_read(cls, filepath):
    reads.append(filepath)
    time.sleep(0.3)  # the builder lets the interpreter lock go while it holds the registry's
    return original(cls, filepath)

FrameUtils.get_code_source = classmethod(slow_read)
parsers, frames, functions = ParserRegistry(), FrameRegistry(), UserFunctionRegistry()
users = UserCodeRegistry(skip_module_paths=set())
errors, built = [], []

def builder():
    built.append(parsers.get_or_create(frame))

def reader():
    try:
        deadline = time.monotonic() + 0.6
        while time.monotonic() < deadline:
            parsers.get(frame)
            frames.add(frame)
            functions.add("here")
            users.is_user_code(frame)
    except Exception as error:
        errors.append(error)

threads = [threading.Thread(target=builder)] + [threading.Thread(target=reader) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert errors == [] and len(built) == 1 and len(reads) == 1, (errors, built, reads)
assert parsers.get(frame) is built[0]
print("shared", frames[frame])
"""


def test_threads_sharing_registries_while_one_builds_a_parser(parsers, user_module, user_code_dir):
    """While one thread builds a parser under the registry's lock (and lets the interpreter lock
    go), the other threads' registry calls wait for that lock without holding the interpreter
    lock: nothing fails and nothing hangs. Run in a process of its own, so that a hang fails
    this test rather than the whole run."""
    path = user_code_dir / "slow_parser.py"
    path.write_text(USER_FILE + "".join(
        f"\ndef f{n}(a):\n    b = a + {n}\n    return b\n" for n in range(40)))
    try:
        done = subprocess.run([sys.executable, "-c", SHARED_REGISTRIES, str(path)],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("threads sharing the registries hung")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("shared ")
