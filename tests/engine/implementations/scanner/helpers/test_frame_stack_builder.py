"""Function stacks built under a test tracer that counts and asks as the code scanner's tracer
does: the scanned text runs as "<string>" with its parser registered under that name."""

import sys
import textwrap

import pytest

from tamrix_helmsy.engine.implementations.scanner.ast_parser import AstParser
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.frame_stack_builder import (
    FrameStackBuilder,
)
from tamrix_helmsy.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from tamrix_helmsy.engine.implementations.scanner.helpers.user_function_registry import (
    UserFunctionRegistry,
)


class TestTracer:
    """Counts starting frames of the scanned text and records the function stack of every line
    event in it."""

    __test__ = False

    def __init__(self, source):
        self.source = textwrap.dedent(source)
        self.parsers = ParserRegistry()
        self.frames = FrameRegistry()
        self.functions = UserFunctionRegistry()
        self.builder = FrameStackBuilder(
            parsers=self.parsers, user_functions=self.functions, frame_registry=self.frames)
        self.parsers["<string>"] = AstParser(
            self.source, run_isolated=True, registered_types=iter(["pandas.core.frame.DataFrame"]))
        self.lines = []  # (function name, line, stack)

    def trace(self, frame, event, arg):
        if frame.f_code.co_filename != "<string>":
            return None
        if event == "call" and frame.f_lasti <= 0:
            self.frames.add(frame)
        if event == "line":
            stack = self.builder.create_func_stack(frame)
            self.lines.append((frame.f_code.co_name, frame.f_lineno, stack))
        return self.trace

    def run(self, **names):
        code = compile(self.source, "<string>", "exec")
        previous = sys.gettrace()
        sys.settrace(self.trace)
        try:
            exec(code, {"__name__": "scanned", **names})
        finally:
            sys.settrace(previous)
        return self

    def stacks(self, line):
        return [stack for _, number, stack in self.lines if number == line]


def hashed(element, name):
    head, _, digest = element.partition(",")
    return head == name and len(digest) == 16 and int(digest, 16) >= 0


WORKED_EXAMPLE = """\
def f(x):
    for i in range(2):
        y = x * i
    return y

for j in range(2):
    z = f(j)
"""


def test_the_worked_example():
    tracer = TestTracer(WORKED_EXAMPLE).run()
    outer, inner = "for j in range(2):,#6", "for i in range(2):,#2"
    assert set(tracer.stacks(7)) == {("main", outer)}
    first_call, second_call = tracer.stacks(3)[:2], tracer.stacks(3)[2:]
    assert len(first_call) == len(second_call) == 2
    assert first_call[0] == first_call[1] and second_call[0] == second_call[1]
    h1, h2 = first_call[0][2], second_call[0][2]
    assert hashed(h1, "f") and hashed(h2, "f") and h1 != h2
    assert first_call[0] == ("main", outer, h1, inner)
    assert second_call[0] == ("main", outer, h2, inner)
    assert tracer.stacks(4) == [("main", outer, h1), ("main", outer, h2)]
    assert tracer.functions.get_all() == {"main", "f"}


def test_module_lines_nested_loops_and_unmapped_lines():
    tracer = TestTracer("""\
        total = 0
        def g():
            for a in range(1):
                for b in range(1):
                    c = a + b
            n = 0
            while n < 1:
                n += 1
            return c
        g()
    """).run()
    assert tracer.stacks(1) == [("main",)]
    (g_element,) = {stack[1] for stack in tracer.stacks(9)}
    assert hashed(g_element, "g")
    assert tracer.stacks(5) == [
        ("main", g_element, "for a in range(1):,#3", "for b in range(1):,#4")]
    # a while header and an augmented assignment own no line of the table: "main" and no
    # loops, so the walk ends at the scanned module
    assert set(tracer.stacks(7)) == set(tracer.stacks(8)) == {("main",)}


def test_a_library_frame_between_the_scanned_code_and_a_user_function(user_module):
    library = user_module("library", "def apply(fn, value):\n    return fn(value)\n")
    tracer = TestTracer("""\
        def twice(v):
            return v * 2
        first = apply(twice, 1)
        for k in range(1):
            second = apply(twice, k)
    """).run(apply=library.apply)
    first, second = tracer.stacks(2)
    assert first[0] == "main" and hashed(first[1], "twice") and len(first) == 2
    assert second[:3] == ("main", "for k in range(1):,#4", "main") and hashed(second[3], "twice")


def test_functions_named_main_are_never_hashed_and_recursion_hashes_each_call():
    tracer = TestTracer("""\
        def main():
            return 1
        def down(n):
            return n if n == 0 else down(n - 1)
        main()
        down(1)
    """).run()
    assert tracer.stacks(2) == [("main",)]  # main() ends the walk at the scanned module
    outer_call, inner_call = tracer.stacks(4)
    assert len(outer_call) == 2 and len(inner_call) == 3
    assert inner_call[:2] == outer_call and hashed(inner_call[2], "down")
    assert inner_call[1] != inner_call[2]


def test_cached_stacks_until_the_cache_is_cleared():
    from tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils import FrameUtils

    builder = FrameStackBuilder(
        parsers=ParserRegistry(), user_functions=UserFunctionRegistry(),
        frame_registry=FrameRegistry())

    def here():
        return sys._getframe()

    frame = here()
    before = builder.create_func_stack(frame)
    assert before == ("main",)  # no frame has a parser: the second "main" ends the walk
    builder.parsers[FrameUtils.get_filename_from_frame(frame)] = AstParser(
        FrameUtils.get_code_source(__file__), run_isolated=True, registered_types=iter(["x.Y"]))
    assert builder.create_func_stack(frame) is before  # same frame key: no new walk
    builder.clear_cache()
    after = builder.create_func_stack(frame)
    assert after != before and hashed(after[-1], "here")
    assert "here" in builder.user_functions


def test_a_frame_without_a_caller_has_the_empty_stack():
    import threading

    builder = FrameStackBuilder(
        parsers=ParserRegistry(), user_functions=UserFunctionRegistry(),
        frame_registry=FrameRegistry())
    found = []

    def outermost():
        frame = sys._getframe()
        while frame.f_back is not None:
            frame = frame.f_back
        found.extend([builder.create_func_stack(frame), builder._frame_stack_cache.copy()])

    thread = threading.Thread(target=outermost)
    thread.start()
    thread.join()
    stack, cache = found
    assert stack == () and list(cache.values()) == [()]
