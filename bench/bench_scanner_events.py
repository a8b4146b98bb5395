"""Per-event work of the code scanner's helpers under a trace function: the native registries,
frame helpers and parser tables against a plain Python implementation of the same operations
(lock-guarded dicts and sets, os.path, the xxhash package, recursive loop walks), in the same
run, on one user program (functions called in loops, pandas calls in between).

    .venv/bin/python bench/bench_scanner_events.py [iterations]

Both sides run under the same Python trace function, which asks what the code scanner's tracer
asks: on a call event whether the frame is user code (library frames get their line events
switched off), its use count, its back frame and its function stack; on a line event the
frame's statement, scope and enclosing loop, the loop's variables and the function stack; on
a return event the receiving frame and its parser. A first pass runs both sides on every event
and checks that they answer alike (hash texts compared up to the identity of the frames they
name); then each side runs alone for timing, against the untraced program and against the same
trace function doing no work. Peak memory: traced Python allocations of each side's run, in a
separate pass so that tracing does not slow the timed one.

Two more comparisons, each checked for equal results: the variables of a deep loop nest (the
per-loop recursion walks a loop at depth k 2^(k-1) times; the helper walks once and keeps the
answer per loop node), and call events into a user function (the closure of its capture targets
recomputed on every event, or only when the call added targets).
"""

import collections
import os
import pathlib
import sys
import threading
import time
import tracemalloc

import astroid
import xxhash
from astroid import nodes

from tamrix_helmsy.engine.implementations.scanner.ast_parser import AstParser
from tamrix_helmsy.engine.implementations.scanner.helpers import astroid_utils
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_stack_builder import (
    FrameStackBuilder,
)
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

PROGRAM = """
import pandas as pd

def feature(frame, k):
    out = frame.copy()
    for column in ("a", "b"):
        out[column] = out[column] * k
    return out

def score(values):
    total = 0
    for v in values:
        for w in (1, 2):
            total = total + v * w
    return total

frame = pd.DataFrame({"a": range(200), "b": range(200)})
results = []
for k in range(ITERATIONS):
    shaped = feature(frame, k)
    results.append(score(range(40)))
"""

ASYNC_FLAGS = 0x380


# --- the plain Python side -----------------------------------------------------------------------


class PyNames:
    """Canonical file names through a 32-entry least-recently-used map."""

    def __init__(self):
        self.cache = collections.OrderedDict()

    def canonic(self, filename):
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        if filename in self.cache:
            self.cache.move_to_end(filename)
            return self.cache[filename]
        result = os.path.normcase(os.path.abspath(filename))
        if len(self.cache) == 32:
            self.cache.popitem(last=False)
        self.cache[filename] = result
        return result

    def filename(self, frame):
        name = frame.f_code.co_filename
        if name == "<string>":
            spec = frame.f_globals.get("__spec__")
            if spec is not None:
                return str(pathlib.Path(spec.origin).absolute())
        return self.canonic(name)


class PyUserCode:
    def __init__(self, names, skip_paths):
        self.names, self.skip, self.cache, self.lock = names, frozenset(skip_paths), {}, threading.RLock()

    def is_user_code(self, frame):
        name = self.names.filename(frame)
        with self.lock:
            if name in self.cache:
                return self.cache[name]
            answer = not (name.startswith("<frozen") or name == "/tmp" or name.startswith("/tmp/")
                          or any(name == p or name.startswith(p.rstrip("/") + "/") for p in self.skip))
            self.cache[name] = answer
            return answer


class PyFrames:
    def __init__(self):
        self.counts, self.lock = {}, threading.Lock()

    def add(self, frame):
        with self.lock:
            self.counts[id(frame)] = self.counts.get(id(frame), 0) + 1

    def __getitem__(self, frame):
        with self.lock:
            return self.counts.get(id(frame), 0)


class PyParsers:
    def __init__(self, names):
        self.names, self.parsers, self.lock = names, {}, threading.Lock()

    def get(self, frame):
        with self.lock:
            return self.parsers.get(self.names.filename(frame))


class PySet:
    def __init__(self):
        self.items, self.lock = set(), threading.Lock()

    def update(self, items):
        with self.lock:
            self.items.update(items)

    def add(self, item):
        with self.lock:
            self.items.add(item)


def py_back_frame(frame):
    return frame.f_back  # no asyncio in this program: the flag test decides


def py_enclosing_loop(node):
    while node is not None:
        if isinstance(node, (nodes.For, nodes.AsyncFor, nodes.While)):
            return node
        node = node.parent
    return None


def py_all_loops(node):
    found = []
    while node is not None and not isinstance(node, nodes.FunctionDef):
        if isinstance(node, (nodes.For, nodes.AsyncFor, nodes.While)):
            found.append(node)
        node = node.parent
    return found


def py_loop_variables(loop):
    pairs = set()
    if isinstance(loop, (nodes.For, nodes.AsyncFor)):
        for name in loop.target.nodes_of_class(nodes.AssignName):
            if name.lineno is not None:
                pairs.add((name.name, name.lineno))
    for statement in getattr(loop, "body", []):
        for nested in statement.nodes_of_class((nodes.For, nodes.AsyncFor, nodes.While)):
            pairs |= py_loop_variables(nested)
    return pairs


def py_hash(frame, seed):
    code = frame.f_code
    data = (code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti,
            id(code))
    return xxhash.xxh64(repr(data).encode(), seed=seed).hexdigest()


class PyStacks:
    def __init__(self, parsers, functions, frames):
        self.parsers, self.functions, self.frames = parsers, functions, frames
        self.cache, self.lock = {}, threading.Lock()

    def create_func_stack(self, frame):
        key = ((id(frame), self.frames[frame], frame.f_lasti),)
        with self.lock:
            cached = self.cache.get(key)
        if cached is not None:
            return cached
        stack = collections.deque()
        current = frame
        while True:
            calling = py_back_frame(current)
            if calling is None:
                break
            parser = self.parsers.get(current)
            if parser is not None:
                name = parser.get_func_name(current.f_lineno)
                for loop in py_all_loops(parser.line_mappings[current.f_lineno]):
                    stack.appendleft(loop.as_string().splitlines()[0] + ",#" + str(loop.lineno))
                self.functions.add(name)
            else:
                name = "main"
            if stack and name == "main" and stack[0] == "main":
                break
            if name != "main":
                seed = id(current) + calling.f_lasti + self.frames[current]
                stack.appendleft(name + "," + py_hash(calling, seed))
            else:
                stack.appendleft("main")
            current = calling
        result = tuple(stack)
        with self.lock:
            self.cache[key] = result
        return result


# --- one side of the comparison -------------------------------------------------------------------


class Side:
    """The helpers of one side and the trace function's questions to them."""

    def __init__(self, native, parser, skip_paths):
        if native:
            self.users = UserCodeRegistry(skip_module_paths=skip_paths)
            self.frames, self.parsers = FrameRegistry(), ParserRegistry()
            self.loops, self.functions = LoopVarRegistry(), UserFunctionRegistry()
            self.stacks = FrameStackBuilder(parsers=self.parsers, user_functions=self.functions,
                                            frame_registry=self.frames)
            self.parsers["<string>"] = parser
            self.back = FrameUtils.get_back_frame
            self.enclosing = astroid_utils.find_enclosing_loop_astroid
            self.variables = astroid_utils.get_loop_iterated_variables
        else:
            names = PyNames()
            self.users = PyUserCode(names, skip_paths)
            self.frames, self.parsers = PyFrames(), PyParsers(names)
            self.loops, self.functions = PySet(), PySet()
            self.stacks = PyStacks(self.parsers, self.functions, self.frames)
            self.parsers.parsers["<string>"] = parser
            self.back = lambda frame, base=None: py_back_frame(frame)
            self.enclosing = py_enclosing_loop
            self.variables = py_loop_variables

    def call(self, frame):
        if not self.users.is_user_code(frame):
            frame.f_trace_lines = False
            return None
        if frame.f_lasti <= 0:
            self.frames.add(frame)
        back = self.back(frame, None)
        return back, self.stacks.create_func_stack(frame)

    def line(self, frame):
        if not self.users.is_user_code(frame):
            return None
        parser = self.parsers.get(frame)
        if parser is None:
            return None
        node = parser.line_mappings[frame.f_lineno]
        scope = parser.scope_mappings.get(frame.f_lineno)
        loop = self.enclosing(node) if node is not None else None
        variables = None
        if loop is not None:
            variables = self.variables(loop)
            self.loops.update(variables)
        return node, scope, variables, self.stacks.create_func_stack(frame)

    def ret(self, frame):
        back = self.back(frame, None)
        if back is None or not self.users.is_user_code(back):
            return None
        return back, self.parsers.get(back)


def tracer_of(*sides, record=None):
    def trace(frame, event, arg):
        if event == "call":
            answers = [side.call(frame) for side in sides]
        elif event == "line":
            answers = [side.line(frame) for side in sides]
        elif event == "return":
            answers = [side.ret(frame) for side in sides]
        else:
            return trace
        if record is not None:
            record.append((event, frame.f_lineno, answers))
        return trace

    return trace


def run(code, iterations, trace=None):
    namespace = {"__name__": "scanned", "ITERATIONS": iterations}
    previous = sys.gettrace()
    sys.settrace(trace)
    try:
        start = time.perf_counter()
        exec(code, namespace)
        return time.perf_counter() - start
    finally:
        sys.settrace(previous)


def relabel(value, labels):
    """Hash texts replaced by their order of first appearance (frame identities differ per side)."""
    if isinstance(value, str) and "," in value and len(value.rsplit(",", 1)[1]) == 16:
        name, digest = value.rsplit(",", 1)
        return name + "," + str(labels.setdefault(digest, len(labels)))
    if isinstance(value, tuple):
        return tuple(relabel(v, labels) for v in value)
    return value


def check_alike(code, parser, skip_paths):
    native, plain = Side(True, parser, skip_paths), Side(False, parser, skip_paths)
    events = []
    run(code, 3, tracer_of(native, plain, record=events))
    labels_native, labels_plain = {}, {}
    for event, line, (ours, theirs) in events:
        assert relabel(ours, labels_native) == relabel(theirs, labels_plain), (event, line)
    assert native.loops.get_all() == plain.loops.items
    assert native.functions.get_all() == plain.functions.items
    return len(events)


def peak(code, iterations, trace):
    tracemalloc.start()
    run(code, iterations, trace)
    result = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return result


def nested_loops(depth):
    lines = [("    " * level) + f"for v{level} in range(2):" for level in range(depth)]
    return "\n".join(lines + ["    " * depth + "pass"])


def loop_variables_section(depth=14):
    """The variables of a loop nest: the per-loop recursion against one walk kept per loop."""
    loop = astroid.parse(nested_loops(depth)).body[0]
    start = time.perf_counter()
    slow = py_loop_variables(loop)
    t_slow = time.perf_counter() - start
    start = time.perf_counter()
    first = astroid_utils.get_loop_iterated_variables(loop)
    t_first = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(1000):
        again = astroid_utils.get_loop_iterated_variables(loop)
    t_again = (time.perf_counter() - start) / 1000
    assert slow == first == again
    print(f"loop variables of a {depth}-deep nest: recursion {t_slow * 1e3:8.1f} ms, one walk "
          f"{t_first * 1e3:6.2f} ms, kept {t_again * 1e6:6.2f} us ({t_slow / t_again:,.0f}x)")


CALLS = """
import pandas as pd

def step(data, factor=2):
    scaled = data * factor
    shifted = scaled + 1
    return shifted

frame = pd.DataFrame({"a": [1]})
out = step(frame)
"""


def closure_section(calls=200):
    """Call events into a user function: the closure of its targets recomputed on every event
    against recomputed only when the call added targets."""
    parser = AstParser(CALLS, run_isolated=True,
                       registered_types=iter(["pandas.core.frame.DataFrame"]))
    function, entry = parser.base_module.body[1], parser.line_mappings[10]
    start = time.perf_counter()
    for _ in range(calls):
        parser.parse_user_function(function.body[0], entry)
    t_kept = (time.perf_counter() - start) / calls
    fresh = AstParser(CALLS, run_isolated=True,
                      registered_types=iter(["pandas.core.frame.DataFrame"]))
    fresh_function, fresh_entry = fresh.base_module.body[1], fresh.line_mappings[10]
    start = time.perf_counter()
    for _ in range(calls):
        fresh.parse_user_function(fresh_function.body[0], fresh_entry)
        fresh._populate_nodes_to_capture(fresh_function)  # what every call event did
    t_every = (time.perf_counter() - start) / calls

    def names(p, f):
        return {(n, i.pytype) for n, i in p.locals_to_capture[f]}

    assert names(parser, function) == names(fresh, fresh_function)
    print(f"call event into a user function: closure every time {t_every * 1e6:8.1f} us, "
          f"when targets grew {t_kept * 1e6:6.1f} us ({t_every / t_kept:,.0f}x)")


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    import site
    import sysconfig

    skip_paths = set(site.getsitepackages()) | {site.getusersitepackages()} | {
        sysconfig.get_path(name) for name in sysconfig.get_path_names()}
    code = compile(PROGRAM, "<string>", "exec")
    parser = AstParser(PROGRAM, run_isolated=True,
                       registered_types=iter(["pandas.core.frame.DataFrame"]))
    events = check_alike(code, parser, skip_paths)
    print(f"check: {events} events of 3 iterations answered alike by both sides")

    run(code, iterations)  # warm-up: imports, astroid's caches
    untraced = min(run(code, iterations) for _ in range(3))
    empty = min(run(code, iterations, tracer_of()) for _ in range(3))
    timings = {}
    for label, native in (("native helpers", True), ("plain Python", False)):
        best = float("inf")
        for _ in range(3):
            best = min(best, run(code, iterations, tracer_of(Side(native, parser, skip_paths))))
        memory = peak(code, iterations, tracer_of(Side(native, parser, skip_paths)))
        timings[label] = (best, memory)
    print(f"program: {iterations} iterations")
    print(f"untraced                 : {untraced * 1e3:8.1f} ms")
    print(f"trace function, no work  : {empty * 1e3:8.1f} ms  ({empty / untraced:5.2f}x untraced)")
    for label, (seconds, memory) in timings.items():
        work = seconds - empty
        print(f"{label:<25}: {seconds * 1e3:8.1f} ms  ({seconds / untraced:5.2f}x untraced, "
              f"helpers {work * 1e3:7.1f} ms), peak {memory / 2**20:6.2f} MiB")
    (t_native, m_native), (t_plain, m_plain) = timings["native helpers"], timings["plain Python"]
    print(f"helper time, plain / native : {(t_plain - empty) / (t_native - empty):5.2f}x")
    print(f"peak memory, native / plain : {m_native / m_plain:5.2f}x")
    loop_variables_section()
    closure_section()


if __name__ == "__main__":
    main()
