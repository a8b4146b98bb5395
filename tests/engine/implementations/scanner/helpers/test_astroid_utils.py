"""Inference records, statement parsers, the scope index, default capture targets and the loop,
comprehension and tuple-return helpers over astroid trees of user source."""

import logging
import time

import astroid
import pytest
from astroid import nodes

from tamrix_helmsy.engine.implementations.scanner.helpers import astroid_utils as au

LOGGER = "tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils"


def statement(source):
    """The last statement of a parsed module."""
    return astroid.parse(source).body[-1]


def name_in(node, name, kind=nodes.Name):
    return next(n for n in node.nodes_of_class(kind) if n.name == name)


# --- NodeInfo ------------------------------------------------------------------------------------


def test_node_info_is_a_frozen_record_equal_by_fields_and_node_identity():
    module = astroid.parse("a = 1\nb = 1")
    first, second = module.body
    info = au.NodeInfo(local_name="a", pytype="builtins.int", qname=None, node=first)
    same = au.NodeInfo(local_name="a", pytype="builtins.int", qname=None, node=first)
    other = au.NodeInfo(local_name="a", pytype="builtins.int", qname=None, node=second)
    assert info == same and hash(info) == hash(same) and info != other
    assert len({info, same, other}) == 2
    with pytest.raises(Exception):
        info.local_name = "b"
    with pytest.raises(Exception):
        au.NodeInfo(local_name="a", pytype=None, qname=None, node="not a node")
    with pytest.raises(Exception):
        au.NodeInfo(local_name="a", pytype=None, qname=None)  # every field is required


# --- inference -----------------------------------------------------------------------------------


def test_a_name_with_two_possible_values_gives_two_records_in_inference_order():
    module = astroid.parse(
        "import random\nif random.random():\n    x = 'a'\nelse:\n    x = 1\nprint(x)"
    )
    use = name_in(module.body[-1], "x")
    records = au.get_node_info(use)
    assert [r.pytype for r in records] == ["builtins.str", "builtins.int"]
    assert {r.local_name for r in records} == {"x"}
    assert records[0].node is records[1].node  # one origin per call


def test_records_of_uninferable_values_calls_and_attributes():
    module = astroid.parse("import nowhere_to_be_found as m\nv = m.thing()\nw = v.attr\n")
    (record,) = au.get_node_info(name_in(module.body[1], "v", nodes.AssignName))
    assert (record.pytype, record.qname) == (None, None)
    call = module.body[1].value
    assert {r.local_name for r in au.get_node_info(call)} == {""}
    attribute = module.body[2].value
    assert {r.local_name for r in au.get_node_info(attribute)} == {"attr"}


def test_an_instance_record_carries_its_type_and_the_scope_of_its_class():
    module = astroid.parse("class Box:\n    pass\nb = Box()\n")
    (record,) = au.get_node_info(name_in(module.body[1], "b", nodes.AssignName))
    assert record.pytype == ".Box" and record.qname == ".Box"
    assert record.node is module.body[1]


def test_inference_errors_give_no_records_and_one_debug_line(caplog):
    undefined = name_in(astroid.parse("print(undefined_name)"), "undefined_name")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert au.get_node_info(undefined) == []
    assert [r.getMessage() for r in caplog.records] == [f"Inference failed for node {undefined!r}"]


def test_any_astroid_error_counts_as_an_inference_failure(caplog):
    node = statement("x = 1").targets[0]

    def broken():
        raise astroid.exceptions.AstroidBuildingError("cannot build")

    node.inferred = broken
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert au.get_node_info(node) == []
    assert "Inference failed for node" in caplog.text

    def failing():
        raise ValueError("not astroid's")

    node.inferred = failing
    with pytest.raises(ValueError, match="not astroid's"):
        au.get_node_info(node)


ORIGINS = """
import os
def helper():
    pass
for item in os.listdir('.'):
    first = item
for a, b in pairs():
    total = a
if True:
    inside = 1
def uses(param):
    return param
"""


@pytest.mark.parametrize(
    "pick, expected",
    [
        pytest.param(lambda m: name_in(m.body[2], "item", nodes.Name),
                     lambda m: m.body[2].target, id="loop-variable-is-its-target"),
        pytest.param(lambda m: name_in(m.body[3], "a", nodes.Name),
                     lambda m: m.body[3].target, id="unpacked-loop-variable-is-the-tuple"),
        pytest.param(lambda m: name_in(m.body[5].body[0], "param"),
                     lambda m: m.body[5].args, id="parameter-is-the-argument-list"),
        pytest.param(lambda m: name_in(m.body[2], "os"),
                     lambda m: m.body[0], id="import-is-the-import-statement"),
        pytest.param(lambda m: name_in(astroid.parse("helper()"), "helper"),
                     lambda m: None, id="undefined-name-has-none"),
    ],
)
def test_origins_of_names(pick, expected):
    module = astroid.parse(ORIGINS)
    node = pick(module)
    assert au.get_name_origin(node) is expected(module)


def test_outermost_nodes_stop_below_scope_and_below_if_while_for():
    module = astroid.parse(ORIGINS + "helper()\n")
    assignment = module.body[4].body[0]  # inside = 1, in an if body
    assert au.get_outermost_node(assignment.targets[0]) is assignment
    call = module.body[-1]
    assert au.get_outermost_node(name_in(call, "helper")) is call
    function = module.body[1]
    assert au.get_outermost_node(function) is module  # a scope climbs to the module
    use = name_in(module.body[-1], "helper")
    assert au.get_name_origin(use) is module


@pytest.mark.parametrize(
    "source, expected",
    [
        ("name", "name"),
        ("(a, b)", ""),
        ("(a + b) * c", ""),
        ("df[f(x)]", "df[f"),
        ("df['a']", "df['a']"),
        ("df.groupby('k').agg('sum')", "df.groupby"),
    ],
    ids=["name", "tuple", "parenthesised", "call-in-subscript", "subscript", "chained-call"],
)
def test_format_func_name(source, expected):
    assert au.format_func_name(statement(source)) == expected


# --- statement parsers ---------------------------------------------------------------------------

PARSER_TABLE = [
    ("a = b = f(x)", "parse_assign", {"f": {"f"}, "x": {"f"}}, ["a", "b"]),
    ("a, b = f(x)", "parse_assign", {"f": {"f"}, "x": {"f"}}, ["a", "b"]),
    ("out = df.groupby('k').agg('sum')", "parse_assign", {"df": {"df.groupby"}}, ["out"]),
    ("y = f(a, key=b)", "parse_assign", {"f": {"f"}, "a": {"f"}, "b": {"b"}}, ["y"]),
    ("z = a + f(b)", "parse_assign", {"a": {"a"}, "f": {"f"}, "b": {"f"}}, ["z"]),
    ("s = df[df['a'] > 0]", "parse_assign", {"df": {"df[df['a'] > 0]", "df['a']"}}, ["s"]),
    ("df['c'] = df['a'] * 2", "parse_assign", {"df": {"df['a']"}}, [""]),
    ("self.model = fit(X, y)", "parse_assign", {"fit": {"fit"}, "X": {"fit"}, "y": {"fit"}},
     ["model"]),
    ("x: int = g(y)", "parse_annotated_assign", {"g": {"g"}, "y": {"g"}}, ["x"]),
    ("x: int", "parse_annotated_assign", {}, ["x"]),
    ("df.fillna(0, inplace=True)", "parse_call", {"df": {"df.fillna"}}, ["df"]),
    ("print(df)", "parse_call", {"print": {"print"}, "df": {"print"}}, ["print"]),
    ("def g():\n    return transform(df)", "parse_return",
     {"transform": {"transform"}, "df": {"transform"}}, ["anon_return"]),
    ("def g():\n    return", "parse_return", {}, ["anon_return"]),
    ("def g():\n    return a, b", "parse_return", {"a": {""}, "b": {""}}, ["anon_return"]),
    ("df.dropna(inplace=True)", "parse_anon_node", {"df": {"df.dropna"}}, ["anon_return"]),
    ("x += f(y)", "parse_anon_node", {"x": {"x += f"}, "f": {"x += f"}, "y": {"x += f"}},
     ["anon_return"]),
]


def parsed_node(source, parser):
    node = statement(source)
    if isinstance(node, nodes.FunctionDef):
        node = node.body[0]
    if parser == "parse_call":
        node = node.value  # the call node, not its expression statement
    return node


@pytest.mark.parametrize(
    "source, parser, parents, assigned", PARSER_TABLE, ids=[row[0] for row in PARSER_TABLE]
)
def test_statement_parsers_row_by_row(source, parser, parents, assigned):
    node = parsed_node(source, parser)
    result = au.parse_node_info(node)
    assert result == getattr(au, parser)(node)
    parent_info, assign_names = result
    assert parent_info == parents and list(parent_info) == list(parents)
    assert assign_names == assigned


def test_parser_dispatch_is_by_exact_class():
    assert set(au._NODE_PARSERS) == {nodes.Assign, nodes.AnnAssign, nodes.Call, nodes.Return}
    assert au.TYPES_TO_CHAIN == (nodes.Call, nodes.Attribute, nodes.Expr, nodes.Subscript,
                                 nodes.Slice)
    for source in ("x += 1", "f(x)", "for i in y:\n    pass", "with a as b:\n    pass"):
        assert au.parse_node_info(statement(source))[1] == ["anon_return"]


def test_parsers_cover_nested_targets_lambdas_and_repeated_names():
    parents, names = au.parse_node_info(statement("(a, b), *c = x = clean(x)"))
    assert names == ["", "", "x"] and parents == {"clean": {"clean"}, "x": {"clean"}}
    parents, _ = au.parse_node_info(statement("y = list(map(lambda v: v + 1, items))"))
    assert parents["v"] == {"v"} and parents["items"] == {"list"}
    parents, _ = au.parse_node_info(statement("y = [f(v) for v in rows]"))
    assert parents == {"f": {"f"}, "v": {"v", "f"}, "rows": {"rows"}}


# --- scope index ---------------------------------------------------------------------------------


def test_scope_index_of_a_function_looping_over_a_parameter():
    module = astroid.parse(
        "def total(values):\n"
        "    running = 0\n"
        "    for value in values:\n"
        "        running = running + value\n"
        "    print(running)\n"
        "    return running\n"
    )
    function = module.body[0]
    scope_lookup, outer_node_lookup = au.get_scope_info(function)
    loop = function.body[1]
    by_node = {key[1]: (key[2], outer) for key, outer in scope_lookup.items()}
    loop_target = loop.target
    assert by_node[loop_target] == (loop, loop_target)
    iterated = loop.iter
    assert by_node[iterated][1] is iterated
    inner = loop.body[0]
    total_target = inner.targets[0]
    assert by_node[total_target] == (inner, inner)
    printed = name_in(function.body[2], "print")
    assert by_node[printed][0].name == "builtins"  # astroid finds builtins in its own module
    assert [n.name for n in outer_node_lookup[function.body[2]]] == ["running"]
    undefined = name_in(astroid.parse("def g():\n    nowhere()\n"), "nowhere")
    lookup, _ = au.get_scope_info(undefined.scope())
    assert lookup[("nowhere", undefined, None)] is undefined.parent.parent


def test_scope_index_lists_nested_names_only_when_the_scope_defines_them():
    module = astroid.parse(
        "shared = 1\n"
        "def outer():\n"
        "    def inner():\n"
        "        shared = 2\n"
        "        private = 3\n"
        "    return inner\n"
    )
    scope_lookup, outer_node_lookup = au.get_scope_info(module)
    listed = {n.name for names in outer_node_lookup.values() for n in names}
    assert "shared" in listed and "private" not in listed
    assert any(key[0] == "private" for key in scope_lookup)


# --- default capture targets ---------------------------------------------------------------------


def test_default_names_hold_the_agent_and_the_data_frame(default_qnames):
    assert "pydantic_ai.agent.Agent" in default_qnames
    assert "pandas.core.frame.DataFrame" in default_qnames


def test_qualified_name_of_an_instance_equals_that_of_its_class(user_module):
    module = user_module("shapes", "class Circle:\n    pass\n")
    assert au.get_qname_from_object(module.Circle) == "shapes.Circle"
    assert au.get_qname_from_object(module.Circle()) == "shapes.Circle"
    with pytest.raises(TypeError):
        au.get_qname_from_object(int)  # no source file


def test_unresolvable_registered_types_are_left_out_with_a_debug_line(
    monkeypatch, user_module, caplog
):
    from tamrix_helmsy.engine.entities.scanner import AgentStateFactory, DataStateFactory

    module = user_module("frames", "class Frame:\n    pass\n")
    monkeypatch.setattr(AgentStateFactory, "registered_types", classmethod(lambda cls: [int]))
    monkeypatch.setattr(
        DataStateFactory, "registered_types", classmethod(lambda cls: [module.Frame])
    )
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        names = au.get_default_qnames()
    assert names == {"frames.Frame", "pydantic_ai.agent.Agent"}
    assert "left out" in caplog.text and "int" in caplog.text

    monkeypatch.setattr(AgentStateFactory, "registered_types", classmethod(lambda cls: []))
    monkeypatch.setattr(DataStateFactory, "registered_types", classmethod(lambda cls: []))
    assert au.get_default_qnames() == {"pydantic_ai.agent.Agent"}


# --- loops, comprehensions and tuple returns -----------------------------------------------------

LOOPS = """
def f(rows):
    for i, (j, k) in pairs:
        while i:
            for m in rows:
                x = m
        else:
            for never in rows:
                pass
    for self.attr in rows:
        pass
    else:
        for in_else in rows:
            pass
for outer in range(3):
    def nested():
        for in_def in range(2):
            y = in_def
"""


def test_enclosing_loops():
    module = astroid.parse(LOOPS)
    function, outer_loop = module.body
    first_loop = function.body[0]
    while_loop = first_loop.body[0]
    innermost = while_loop.body[0]
    statement_node = innermost.body[0]
    assert au.find_enclosing_loop_astroid(first_loop) is first_loop
    assert au.find_all_enclosing_loop_astroid(statement_node) == [innermost, while_loop, first_loop]
    assert au.find_all_enclosing_loop_astroid(None) == []
    assert au.find_all_enclosing_loop_astroid(function) == []
    in_def = outer_loop.body[0].body[0].body[0]
    assert au.find_enclosing_loop_astroid(in_def) is outer_loop.body[0].body[0]
    assert au.find_all_enclosing_loop_astroid(in_def) == [outer_loop.body[0].body[0]]
    assert au.find_enclosing_loop_astroid(outer_loop.body[0]) is outer_loop
    assert au.find_enclosing_loop_astroid(module) is None


def test_loop_variables_of_headers_and_nested_loops():
    module = astroid.parse(LOOPS)
    function, outer_loop = module.body
    first_loop, attr_loop = function.body
    assert au.get_loop_iterated_variables(first_loop) == {
        ("i", 3), ("j", 3), ("k", 3), ("m", 5), ("never", 8)
    }
    assert au.get_loop_iterated_variables(first_loop.body[0]) == {("m", 5)}  # not its else
    assert au.get_loop_iterated_variables(attr_loop) == set()  # else block left out
    assert au.get_loop_iterated_variables(outer_loop) == {("outer", 15), ("in_def", 17)}
    split = astroid.parse("for (a,\n     b) in rows:\n    pass").body[0]
    assert au.get_loop_iterated_variables(split) == {("a", 1), ("b", 2)}


def reference_loop_variables(loop_node):
    """The per-loop recursion over the body, as the tracer first described it."""
    pairs = set()
    if isinstance(loop_node, (nodes.For, nodes.AsyncFor)):
        for name in loop_node.target.nodes_of_class(nodes.AssignName):
            if name.lineno is not None:
                pairs.add((name.name, name.lineno))
    for stmt in getattr(loop_node, "body", []):
        for nested in stmt.nodes_of_class((nodes.For, nodes.AsyncFor, nodes.While)):
            pairs |= reference_loop_variables(nested)
    return pairs


def nested_loops(depth):
    lines = [("    " * level) + f"for v{level} in range(2):" for level in range(depth)]
    return "\n".join(lines + ["    " * depth + "pass"])


def test_loop_variables_take_one_walk_per_loop_and_are_copies():
    small = astroid.parse(nested_loops(8) + "\n" + LOOPS)
    for loop in small.nodes_of_class((nodes.For, nodes.While)):
        assert au.get_loop_iterated_variables(loop) == reference_loop_variables(loop)
    deep = astroid.parse(nested_loops(40)).body[0]  # 2**39 walks by the recursion
    started = time.perf_counter()
    found = au.get_loop_iterated_variables(deep)
    assert time.perf_counter() - started < 5
    assert found == {(f"v{level}", level + 1) for level in range(40)}
    found.clear()
    assert len(au.get_loop_iterated_variables(deep)) == 40  # the caller owns its copy


@pytest.mark.parametrize(
    "source, expected",
    [
        ("x = [foo(a) for a in b]", True),
        ("x = (a for a in b)", True),
        ("x = {a: 1 for a in b}", True),
        ("x: list = [a for a in b]", True),
        ("f = lambda: 1", True),
        ("x += [a for a in b]", False),
        ("g([a for a in b])", False),
        ("x: int", False),
    ],
)
def test_is_list_comprehension(source, expected):
    assert au.is_list_comprehension(statement(source)) is expected


@pytest.mark.parametrize(
    "source, expected",
    [
        ("x, y = foo(a), bar(b)", True),
        ("x, y = foo(a)", False),
        ("x, y = foo(a), bar(b), baz(c)", False),
        ("[x, y] = foo(a), bar(b)", False),
        ("x = foo(a), bar(b)", False),
    ],
)
def test_is_tuple_return(source, expected):
    assert au.is_tuple_return(statement(source)) is expected


def test_split_tuple_return_flattens_in_target_order():
    node = statement("x, y = foo(a), bar(b)")
    first, second = au.split_tuple_return(node)
    assert [p.as_string() for p in (first, second)] == ["x = foo(a)", "y = bar(b)"]
    assert (first.lineno, first.col_offset) == (node.targets[0].elts[0].lineno, 0)
    assert (first.end_lineno, first.end_col_offset) == (1, 13)
    assert first.parent is node.parent and second.parent is node.parent
    assert node not in first.parent.body or first not in first.parent.body
    assert [p.as_string() for p in au.split_tuple_return(
        statement("(a, b), c = (f(x), g(y)), h(z)"))] == ["a = f(x)", "b = g(y)", "c = h(z)"]
    assert [p.as_string() for p in au.split_tuple_return(
        statement("(a, b), c = f(x), h(z)"))] == ["(a, b) = f(x)", "c = h(z)"]
    assert len(au.split_tuple_return(statement("x = foo(a), bar(b)"))) == 0
