"""The source analysis: per-line statements and scopes, capture targets and their closure, user
function calls, function names, imports, and the per-user capture-target file."""

import os
import stat
import sys
import textwrap

import astroid
import pytest
import yaml
from astroid import nodes

from tamrix_helmsy.engine.implementations.scanner import ast_parser as module
from tamrix_helmsy.engine.implementations.scanner.ast_parser import AstParser
from tamrix_helmsy.engine.implementations.scanner.helpers import astroid_utils

FRAME = "pandas.core.frame.DataFrame"


def isolated(source, types=(FRAME,)):
    """A parser that leaves the per-user file alone and captures `types`."""
    return AstParser(textwrap.dedent(source), run_isolated=True, registered_types=iter(types))


def kinds(mapping, lines):
    return [type(mapping[line]).__name__ if mapping[line] is not None else None for line in lines]


def targets(parser, scope):
    return {(name, info.pytype) for name, info in parser.locals_to_capture[scope]}


def call_event_lines(source, function_name):
    """The f_lineno of each call event of `function_name` while `source` runs as scanned text."""
    lines = []

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == function_name:
            lines.append(frame.f_lineno)

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        exec(compile(source, "<string>", "exec"), {"__name__": "scanned"})
    finally:
        sys.settrace(previous)
    return lines


# --- a first look, as a new user sees it ----------------------------------------------------------

PIPELINE = '''\
import pandas as pd
from sklearn.linear_model import LinearRegression


def clean(data, factor=2):
    data = data.dropna()
    data["c"] = data["a"] * factor
    return data


raw = pd.DataFrame({"a": [1.0, None, 3.0], "b": [4, 5, 6]})
prepared = clean(raw)
for step in range(2):
    prepared = prepared.groupby("a").agg("sum")
model = LinearRegression().fit(prepared[["a"]], prepared["c"])
'''


def test_a_pandas_pipeline_file(seeded_capture_targets):
    parser = AstParser(PIPELINE)
    base = parser.base_module
    assert kinds(parser.line_mappings, range(5, 16)) == [
        "FunctionDef", "Assign", "Assign", "Return", None, None,
        "Assign", "Assign", "For", "Assign", "Assign",
    ]
    clean = base.body[2]
    assert parser.scope_mappings[6] is clean and parser.scope_mappings[12] is base
    module_targets = targets(parser, base)
    assert ("raw", FRAME) in module_targets
    assert {"raw", "prepared", "model"} <= {name for name, _ in module_targets}
    assert {"pd", "LinearRegression", "clean"}.isdisjoint(name for name, _ in module_targets)
    assert parser.get_func_name(7) == "clean" and parser.get_func_name(12) == "main"
    assert parser.get_imports() == (
        "from sklearn.linear_model import LinearRegression\nimport pandas as pd"
    )
    by_line = parser.scope_line_object_mappings(base)
    assert {info.local_name for info in by_line[11]} == {"raw"}


# --- construction: the line table ---------------------------------------------------------------


def test_empty_source():
    parser = isolated("")
    base = parser.base_module
    assert dict(parser.line_mappings) == {}
    assert dict(parser.locals_to_capture) == {base: set()}
    assert parser.scope_mappings == {0: base}
    assert dict(parser.locals_info) == {}
    assert parser.scope_line_object_mappings(base) == {}


def test_line_table_rules():
    parser = isolated('''\
        a = 1; b = 2
        c = max(
            a,
            b,
        )
        def one(): return 1
        def many(x):
            y = x
            return y
        while a:
            a = 0
        try:
            pass
        except ValueError:
            pass
    ''')
    lines = parser.line_mappings
    assert lines[1].targets[0].name == "a"  # the first of two statements on one line
    assert {id(lines[n]) for n in range(2, 6)} == {id(lines[2])}
    assert isinstance(lines[6], nodes.Return)  # one-line function: its body owns the line
    assert isinstance(lines[7], nodes.FunctionDef)
    assert lines[10] is None and lines[12] is None  # while and try headers
    assert 10 not in lines and 12 not in lines  # reading a line adds no entry
    assert type(lines) is not dict and isinstance(lines, dict)  # a real dict for the tracer


DECORATED = '''\
def tag(fn):
    return fn


@tag
@tag
def work(x):
    y = x + 1
    return y


work(1)
'''


def test_decorated_function_lines_follow_the_call_event_line():
    parser = isolated(DECORATED)
    work = parser.base_module.body[1]
    (call_line,) = call_event_lines(DECORATED, "work")
    assert call_line == 5 == work.lineno  # the first decorator's line, as the code object says
    assert parser.line_mappings[call_line] is work
    assert parser.get_func_name(call_line) == "work"
    assert parser.scope_mappings[call_line] is work
    assert parser.scope_mappings[8] is work and parser.scope_mappings[11] is parser.base_module


# --- scopes and local names ---------------------------------------------------------------------


def test_scope_mappings_of_nested_scopes_and_side_by_side_lambdas():
    parser = isolated('''\
        def outer():
            x = 1
            def inner():
                return 2
            return inner
        pair = (lambda: 1, lambda: 2)
    ''')
    outer, pair = parser.base_module.body
    inner = outer.body[1]
    assert [parser.scope_mappings[n] for n in range(1, 6)] == [outer, outer, inner, inner, outer]
    first_lambda = pair.value.elts[0]
    assert parser.scope_mappings[6] is first_lambda


def test_locals_info_keeps_every_definition_in_order():
    parser = isolated('''\
        value = 'text'
        value = 3
        def helper():
            pass
    ''')
    base = parser.base_module
    assert [i.pytype for i in parser.locals_info[base]["value"]] == ["builtins.str", "builtins.int"]
    assert "helper" not in parser.locals_info[base]


def test_scope_line_object_mappings_groups_by_definition_line():
    parser = isolated('''\
        import pandas as pd
        a = b = pd.DataFrame()
    ''')
    base = parser.base_module
    grouped = parser.scope_line_object_mappings(base)
    assert list(grouped) == [2] and {i.local_name for i in grouped[2]} == {"a", "b"}
    function_scope = astroid.parse("def f(): pass").body[0]
    assert parser.scope_line_object_mappings(None) == {}
    assert parser.scope_line_object_mappings(function_scope) == {}
    assert function_scope not in parser.locals_to_capture


# --- capture targets and their closure ----------------------------------------------------------


def test_closure_takes_inputs_of_producers_and_skips_imports_builtins_and_non_locals():
    parser = isolated('''\
        import pandas as pd
        path = "data.csv"
        frame = pd.DataFrame({"a": [1]}, index=[path])
        shown = len(frame)
        from os import sep as joined
        joined = path
        def body():
            hidden = 1
            return hidden
        mystery = frame.unknown_method(undefined_thing)
    ''', types=(FRAME,))
    base = parser.base_module
    names = {name for name, _ in parser.locals_to_capture[base]}
    assert {"frame", "path", "shown", "mystery"} <= names
    assert names.isdisjoint({"pd", "len", "joined", "hidden", "undefined_thing", "body"})
    path_records = {info for name, info in parser.locals_to_capture[base] if name == "path"}
    assert {info.pytype for info in path_records} == {"builtins.str"}
    mystery = {info for name, info in parser.locals_to_capture[base] if name == "mystery"}
    assert [(i.pytype, i.qname) for i in mystery] == [(None, None)]
    assert next(iter(mystery)).node is base.body[-1]


@pytest.mark.parametrize(
    "isolated_run, registered, document, expected, written",
    [
        (True, None, "not read", "defaults", False),
        (True, ["x.Y"], "not read", {"x.Y"}, False),
        (False, None, "", "defaults", True),
        (False, ["x.Y"], "", {"x.Y"}, False),
        (False, ["x.Y"], "[]", "defaults", True),
        (False, ["x.Y"], "- a.B\n- c.D\n", {"a.B", "c.D"}, False),
        (False, None, "!!set\na.B: null\n", {"a.B"}, False),
        (False, None, "a.B: 1\nc.D: 2\n", {"a.B", "c.D"}, False),
    ],
    ids=["isolated-defaults", "isolated-registered", "empty-file-defaults",
         "empty-file-registered", "empty-sequence", "sequence-wins", "set", "mapping-keys"],
)
def test_where_capture_types_come_from(
    monkeypatch, capture_file, isolated_run, registered, document, expected, written
):
    defaults = {"d.Default", "pydantic_ai.agent.Agent"}
    monkeypatch.setattr(astroid_utils, "get_default_qnames", lambda: set(defaults))
    if document != "not read":
        capture_file.parent.mkdir(parents=True)
        capture_file.write_text(document)
    parser = AstParser("x = 1", run_isolated=isolated_run,
                       registered_types=None if registered is None else iter(registered))
    assert parser.types_to_capture == (defaults if expected == "defaults" else expected)
    if document == "not read":
        assert not capture_file.parent.exists()
    elif written:
        assert capture_file.read_text() == "!!set\nd.Default: null\npydantic_ai.agent.Agent: null\n"
    else:
        assert capture_file.read_text() == document


def test_a_fresh_user_folder_gets_the_default_names(monkeypatch, capture_file, default_qnames):
    monkeypatch.setattr(astroid_utils, "get_default_qnames", lambda: set(default_qnames))
    assert not capture_file.parent.exists()
    parser = AstParser("x = 1")
    assert parser.types_to_capture == set(default_qnames)
    lines = capture_file.read_text().splitlines()
    assert lines[0] == "!!set"
    assert lines[1:] == [f"{name}: null" for name in sorted(default_qnames)]
    assert "pydantic_ai.agent.Agent: null" in lines
    assert yaml.safe_load(capture_file.read_text()) == set(default_qnames)


@pytest.mark.parametrize(
    "document", ["a: [unclosed\n", "!!python/object:os.system {}\n", "just.a.Name\n", "- 3\n"],
    ids=["malformed", "unsafe-tag", "scalar", "not-a-name"],
)
def test_unreadable_capture_files_fail_construction_with_their_cause(capture_file, document):
    capture_file.parent.mkdir(parents=True)
    capture_file.write_text(document)
    with pytest.raises(Exception, match="^Unable to read config file$") as raised:
        AstParser("x = 1")
    assert raised.value.__cause__ is not None
    assert isolated("x = 1").types_to_capture == {FRAME}  # an isolated parser never reads it


def test_a_data_folder_that_cannot_be_created(monkeypatch, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_DATA_HOME", str(blocker / "data"))
    with pytest.raises(Exception, match="^Unable to read config file$") as raised:
        AstParser("x = 1")
    cause = raised.value.__cause__
    assert str(cause) == (
        "Unable to create config file automatically. Please try creating a capture_targets.yml "
        f"file at location: {blocker / 'data' / 'tamrix_helmsy'}"
    )
    assert cause.__cause__ is not None


def test_the_capture_file_is_replaced_whole(monkeypatch, capture_file):
    capture_file.parent.mkdir(parents=True)
    capture_file.write_text("[]\n")
    os.chmod(capture_file, 0o640)
    parser = isolated("x = 1", types=("b.B", "a.A"))
    parser.save_config()
    assert capture_file.read_text() == "!!set\na.A: null\nb.B: null\n"
    assert stat.S_IMODE(capture_file.stat().st_mode) == 0o640

    def interrupted(source, target):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", interrupted)
    parser.register_type("c.C")
    with pytest.raises(Exception, match=f"^Unable to write config to {capture_file}$") as raised:
        parser.save_config()
    assert isinstance(raised.value.__cause__, OSError)
    assert capture_file.read_text() == "!!set\na.A: null\nb.B: null\n"  # the old file, whole
    assert os.listdir(capture_file.parent) == ["capture_targets.yml"]  # no leftovers


def test_register_and_remove_types():
    parser = isolated("x = 1", types=("a.A",))
    parser.register_type("a.A")
    parser.register_type("b.B")
    parser.remove_type("missing.Type")
    parser.remove_type("a.A")
    assert parser.types_to_capture == {"b.B"}


# --- user functions, function names and imports --------------------------------------------------

USER_FUNCTIONS = '''\
import pandas as pd


class Model:
    def process(self, data):
        return data


def process(data, factor=2):
    doubled = data * factor
    return doubled


def signature(a, /, b, *args, c, **kwargs):
    return b


df = pd.DataFrame({"a": [1]})
result = process(df)
literal = process(3)
obj = Model()
obj.process(df)
both = process(df) + process(df)
other = signature(1, df, c=2)
'''


def parts(parser):
    base = parser.base_module
    model, process, signature = base.body[1], base.body[2], base.body[3]
    return base, model.body[0], process, signature


def test_a_call_passing_a_captured_value_makes_parameters_targets():
    parser = isolated(USER_FUNCTIONS)
    base, method, process, signature = parts(parser)
    assert process not in parser.locals_to_capture
    parser.parse_user_function(process.body[0], parser.line_mappings[19])
    names = {name for name, _ in parser.locals_to_capture[process]}
    assert {"data", "factor"} <= names
    assert "doubled" in names  # the closure ran on the function's statements
    parser.parse_user_function(method.body[0], parser.line_mappings[22])
    assert {name for name, _ in parser.locals_to_capture[method]} >= {"self", "data"}
    parser._add_function_args(signature)
    assert {name for name, _ in parser.locals_to_capture[signature]} == {"b"}


def test_calls_with_literals_or_at_module_level_add_no_parameters():
    parser = isolated(USER_FUNCTIONS)
    base, method, process, signature = parts(parser)
    before = {scope: set(pairs) for scope, pairs in parser.locals_to_capture.items()}
    parser.parse_user_function(base.body[5], parser.line_mappings[19])  # a module-level node
    assert {s: set(p) for s, p in parser.locals_to_capture.items()} == before
    assert process not in parser._closure_sizes
    parser.parse_user_function(process.body[0], parser.line_mappings[20])  # process(3)
    assert parser.locals_to_capture[process] == set()
    assert process in parser._closure_sizes  # the closure still ran


def test_the_closure_reruns_only_when_a_call_adds_targets(monkeypatch):
    parser = isolated(USER_FUNCTIONS)
    base, method, process, signature = parts(parser)
    runs = []
    original = parser._populate_nodes_to_capture

    def counted(scope):
        runs.append(scope)
        original(scope)

    parser._populate_nodes_to_capture = counted
    parser.parse_user_function(process.body[0], parser.line_mappings[23])  # two matching calls
    first = set(parser.locals_to_capture[process])
    for _ in range(3):
        parser.parse_user_function(process.body[0], parser.line_mappings[19])
    assert runs == [process]
    assert parser.locals_to_capture[process] == first
    fresh = isolated(USER_FUNCTIONS)
    fresh_process = parts(fresh)[2]
    for _ in range(3):  # rerunning every time, as before, gives the same targets
        fresh.parse_user_function(fresh_process.body[0], fresh.line_mappings[23])
        fresh._populate_nodes_to_capture(fresh_process)
    assert ({(n, i.pytype, i.local_name) for n, i in fresh.locals_to_capture[fresh_process]}
            == {(n, i.pytype, i.local_name) for n, i in first})


def test_function_names_of_lines():
    parser = isolated('''\
        class Shape:
            def area(self):
                def inner():
                    return 1
                return inner()
        async def fetch():
            return 2
        total = 3
    ''')
    assert [parser.get_func_name(n) for n in (2, 4, 5, 6, 7, 8, 99)] == [
        "area", "inner", "area", "fetch", "fetch", "main", "main",
    ]


def test_imports_come_last_first_from_every_depth():
    parser = isolated('''\
        import os
        from collections import (
            OrderedDict,
            deque,
        )
        def f():
            import json as j
            return j
    ''')
    assert parser.get_imports() == (
        "import json as j\nfrom collections import OrderedDict, deque\nimport os"
    )
    assert isolated("x = 1").get_imports() == ""


def test_target_sets_are_read_through_snapshots():
    """Another thread may add a target while the tracer regroups the set: the regrouping reads
    a snapshot, so the addition neither fails it nor shows up half-way."""
    parser = isolated("x = 1")
    base = parser.base_module
    pairs = parser.locals_to_capture[base]

    class AddsWhileRead(nodes.AssignName):
        @property
        def lineno(self):
            late = nodes.AssignName(name="late", lineno=2, col_offset=0, parent=base,
                                    end_lineno=2, end_col_offset=4)
            pairs.add(("late", astroid_utils.NodeInfo(local_name="late", pytype=None, qname=None,
                                                      node=late)))
            return 1

        @lineno.setter
        def lineno(self, value):
            pass

    sneaky = AddsWhileRead(name="x", lineno=1, col_offset=0, parent=base, end_lineno=1,
                           end_col_offset=1)
    pairs.add(("x", astroid_utils.NodeInfo(local_name="x", pytype=None, qname=None, node=sneaky)))
    grouped = parser.scope_line_object_mappings(base)
    assert {info.local_name for info in grouped[1]} == {"x"}
    assert {name for name, _ in pairs} == {"x", "late"}  # the addition went into the live set
