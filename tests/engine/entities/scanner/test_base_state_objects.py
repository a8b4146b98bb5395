"""Captured-state records: identity, dumps and copies, lineage text, nameless-parent bridging,
ancestry queries, column kinds and metadata."""

import json
import math
import re
import uuid

import numpy as np
import pandas as pd
import pydantic
import pytest


# --- identity ------------------------------------------------------------------------------


def test_a_new_state_has_fresh_defaults(scanner):
    a = scanner.State(value=[1], line_no=3)
    b = scanner.State(value=[1], line_no=3)
    assert isinstance(a.state_id, uuid.UUID) and a.state_id != b.state_id
    assert a.names == set() and a.parent == set() and a.children == set()
    assert a.state_name is None and a.parent_func_mapping is None and a.node is None
    assert a.func_stack == ()
    a.names.add("x")
    a.parent.add(b)
    assert b.names == set() and a.children == set() and b.parent == set()


def test_identity_is_the_object_and_the_function_stack(scanner, frame_state):
    df = pd.DataFrame({"x": [1]})
    first = frame_state(df, names={"a"}, line_no=1)
    second = frame_state(df, names={"b"}, line_no=9)
    other_stack = frame_state(df, func_stack=("main", "f,1"))
    equal_content = frame_state(df.copy())
    unstructured = scanner.UnstructuredState(value=df, line_no=2, func_stack=("main",))

    assert first == second and hash(first) == hash(second)
    assert {first, second} == {first}
    assert first != other_stack and first != equal_content
    assert first == unstructured  # the class takes no part
    for other in (None, "main", df):
        assert first != other and not (first == other)
    assert first.object_id == id(df)
    shared = scanner.State(value=None, line_no=1)
    assert shared == scanner.State(value=None, line_no=5)
    assert {scanner.State(value=[], line_no=1): 1}  # unhashable values are fine


def test_dump_repr_and_copy(scanner, frame_state):
    mapping = scanner.FunctionMapping()
    state = frame_state(names={"df"}, parent_func_mapping=mapping)
    dump = state.model_dump()
    assert list(dump) == [
        "state_id", "names", "state_name", "line_no", "value", "parent_func_mapping",
        "func_stack", "datastate_type",
    ]
    assert dump["value"] is state.value and dump["parent_func_mapping"]["function_name"] == "Anonymous"
    assert "parent=" not in repr(state) and "node=" not in repr(state)

    import dataclasses

    @dataclasses.dataclass
    class Config:
        depth: int = 3

    captured = Config()
    assert scanner.UnstructuredState(value=captured, line_no=1).model_dump()["value"] is captured

    copy = state.model_copy(update={"func_stack": ("main", "g,2"), "names": {"inner"}})
    assert copy.children is state.children and copy.value is state.value
    assert copy.func_stack == ("main", "g,2") and state.names == {"df"}


def test_validation_and_small_records(scanner):
    with pytest.raises(pydantic.ValidationError):
        scanner.State(value=1)
    with pytest.raises(pydantic.ValidationError):
        scanner.State(value=1, line_no=1, names={3})
    with pytest.raises(pydantic.ValidationError):
        scanner.DataframeState(value=[1, 2], line_no=1)
    with pytest.raises(TypeError, match="abstract"):
        scanner.AbstractDataState(value=1, line_no=1)
    assert scanner.DataStateType.DATASET == "dataset"
    assert format(scanner.DataStateType.GENERIC) == "DataStateType.GENERIC"
    mapping = scanner.FunctionMapping()
    assert mapping.function_name == "Anonymous" and mapping.function_arguments == set()
    assert isinstance(mapping.function_id, uuid.UUID)


# --- lineage text ----------------------------------------------------------------------------


def test_lineage_text_of_a_state_and_its_parent(scanner, frame_state, link):
    a = frame_state(names={"a"})
    b = link(frame_state(names={"b"}, parent_func_mapping=scanner.FunctionMapping()), a)
    lines = b.lineage.split("\n")
    assert lines[0] == "digraph G {" and lines[-1] == "}" and len(lines) == 8
    node_a, node_b = a._to_node_str(), b._to_node_str()
    assert sorted(lines[1:3]) == sorted(
        [f'{node_a} [shape="circle", label="a", fontsize=12]',
         f'{node_b} [shape="circle", label="b", fontsize=12]']
    )
    assert lines[3:6] == ["", "", f'{node_a} -> {node_b}[label="Anonymous"]']
    assert lines[6] == ""


def test_lineage_text_edge_cases(frame_state, link):
    lonely = frame_state()
    assert lonely.lineage == (
        "digraph G {\n" + lonely._to_node_str() + ' [shape="circle", label="", fontsize=12]\n'
        "\n\n\n}"
    )
    two_names = frame_state(names={"p", "q"})
    assert re.search(r'label="(p,\nq|q,\np)"', two_names.lineage)

    q = frame_state(names={"q"})
    p1, p2 = link(frame_state(), q), link(frame_state(), q)
    s = link(frame_state(), p1, p2)
    text = s.lineage
    assert text.count("shape=") == 4 and text.count(" -> ") == 4
    assert text.count('[label="none"]') == 4


def test_node_identifiers_are_valid_and_follow_identity(frame_state):
    df = pd.DataFrame({"x": [1]})
    a, b = frame_state(df), frame_state(df, names={"other"})
    c = frame_state(df, func_stack=("main", 'f "quoted",1'))
    assert a._to_node_str() == b._to_node_str() != c._to_node_str()
    assert re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", c._to_node_str())


def test_a_self_link_and_a_cycle_are_walked_once(frame_state, link):
    df = pd.DataFrame({"x": [1]})
    s = frame_state(df, names={"s"})
    same = frame_state(df, names={"same"})
    link(s, same)  # a parent of the very same identity
    assert s.lineage.count("shape=") == 1 and " -> " not in s.lineage

    a, b = frame_state(names={"a"}), frame_state(names={"b"})
    link(a, b)
    link(b, a)
    nodes, edges = set(), set()
    a._build_lineage_graph(nodes, edges)
    assert nodes == {a, b} and edges == {(a, b), (b, a)}
    assert a.lineage.count(" -> ") == 2


# --- nameless parents --------------------------------------------------------------------------


def test_nameless_parents_are_bridged(frame_state, link):
    a = frame_state(names={"a"})
    kept = link(frame_state(), a)
    assert kept._remove_nameless_parent_states(kept) == {a}

    n = link(frame_state(), a)
    s = link(frame_state(names={"s"}), n)
    assert s.remove_nameless_parent_states() is None
    assert s.parent == {a} and s not in n.children and n.parent == {a} and s not in a.children

    n2 = link(frame_state(), a)
    n1 = link(frame_state(), n2)
    s = link(frame_state(names={"s"}), n1)
    s.remove_nameless_parent_states()
    assert s.parent == {a} and n1.parent == {a} and n1 not in n2.children
    s.remove_nameless_parent_states()
    assert s.parent == {a}

    orphan = frame_state()
    s = link(frame_state(names={"s"}), orphan)
    assert s._remove_nameless_parent_states(s) == set() and s.parent == set()


def test_nameless_removal_reuses_a_shared_ancestor_and_survives_cycles(frame_state, link):
    a, b = frame_state(names={"a"}), frame_state(names={"b"})
    shared = link(frame_state(), a, b)
    n1, n2 = link(frame_state(), shared), link(frame_state(), shared)
    s = link(frame_state(names={"s"}), n1, n2)
    assert s._remove_nameless_parent_states(s) == {a, b} and s.parent == {a, b}

    x, y = frame_state(), frame_state()
    link(x, y)
    link(y, x)
    named = frame_state(names={"named"})
    link(y, named)
    s = link(frame_state(names={"s"}), x)
    s.remove_nameless_parent_states()
    assert s.parent == {named}


# --- ancestry ------------------------------------------------------------------------------------


@pytest.fixture
def chain(frame_state, link):
    a = frame_state(names={"a"})
    b = link(frame_state(names={"b"}), a)
    c = link(frame_state(names={"c"}), b)
    return a, b, c


def test_ancestry_of_a_chain(chain, frame_state, scanner):
    a, b, c = chain
    assert c._get_ancestors() == {b: 1, a: 2}
    assert c.is_descendent(a) and c.is_descendent(b) and not a.is_descendent(c)
    assert c.get_all_states_between(parent_state=a) == {b}
    assert c.get_all_states_between(parent_state=b) == set()
    assert c.get_lowest_common_ancestor_states(comparison_state=b) == {a}
    assert c.get_lowest_common_ancestor_states(comparison_state=c) == {c}
    lonely = frame_state()
    assert lonely._get_ancestors() == {} and not lonely.is_descendent(a)
    assert lonely.get_all_states_between(parent_state=a) == set()
    assert lonely.get_lowest_common_ancestor_states(comparison_state=c) == set()
    # An argument that merely has the receiver's identity counts as the receiver.
    twin = frame_state(c.value)
    assert not c.is_descendent(twin) and c.get_all_states_between(parent_state=twin) == set()
    assert c.get_lowest_common_ancestor_states(comparison_state=twin) == {c}
    assert not c.is_descendent("a") and c.get_all_states_between(parent_state=[1]) == set()


def test_ancestry_of_diamonds_and_branches(frame_state, link, scanner):
    a = frame_state(names={"a"})
    b, c = link(frame_state(), a), link(frame_state(), a)
    d = link(frame_state(), b, c)
    assert d._get_ancestors() == {b: 1, c: 1, a: 2}
    assert d.get_all_states_between(parent_state=a) == {b, c}
    assert b.get_lowest_common_ancestor_states(comparison_state=c) == {a}

    f = link(frame_state(), a)
    e = link(frame_state(), f)
    d2 = link(frame_state(), b, e)
    assert d2._get_ancestors()[a] == 2
    assert d2.get_all_states_between(parent_state=a) == {b, e, f}

    shortcut = link(frame_state(), a, b)
    assert shortcut.get_all_states_between(parent_state=a) == {b}

    x, y = frame_state(), frame_state()
    r = frame_state()
    link(x, r)
    t, v = link(frame_state(), x), link(frame_state(), x)
    assert t.get_lowest_common_ancestor_states(comparison_state=v) == {x}
    t2, v2 = link(frame_state(), x, y), link(frame_state(), x, y)
    assert t2.get_lowest_common_ancestor_states(comparison_state=v2) == {x, y}


def test_redundant_ancestors(chain, scanner):
    from tamrix_helmsy.engine.entities.scanner.base_state_objects import get_redundant_ancestors

    a, b, c = chain
    assert get_redundant_ancestors(ancestors={a, c}) == {a}
    for members in ({c}, {a}, set()):
        assert get_redundant_ancestors(ancestors=members) == set()


def test_a_parent_of_the_same_identity(frame_state, link):
    df = pd.DataFrame({"x": [1]})
    s = frame_state(df)
    a = frame_state(names={"a"})
    twin = link(frame_state(df), a)
    link(s, twin)
    assert s._get_ancestors() == {}  # the twin is taken for s itself and not walked through
    assert s.is_descendent(a)  # the descent walk goes on through it


def test_states_between_include_model_and_other_kinds(scanner, frame_state, link):
    a = frame_state(names={"a"})
    other = link(scanner.UnstructuredState(value=object(), line_no=2), a)
    c = link(frame_state(), other)
    assert c.get_all_states_between(parent_state=a) == {other}


def test_a_diamond_counts_its_shared_ancestor_once():
    from tamrix_helmsy.engine.entities.scanner.datastate_objects import DataframeState

    walks = []

    class Counting(DataframeState):
        @property
        def id_features(self):
            walks.append(self)
            return [f"id_{self.line_no}"]

    def state(line, *parents):
        s = Counting(value=pd.DataFrame({"x": [line]}), line_no=line)
        for p in parents:
            s.parent.add(p)
        return s

    top = state(1)
    d = state(4, state(2, top), state(3, top))
    assert d.id_features_in_lineage == {"id_1", "id_2", "id_3", "id_4"}
    assert len(walks) == 4


def test_long_chains_and_cycles_answer_every_walk():
    from tamrix_helmsy.engine.entities.scanner.datastate_objects import NumpyArrayState

    class Cheap(NumpyArrayState):
        # The walks are under test, not the column detection of a hundred thousand frames.
        @property
        def id_features(self):
            return [f"id{self.line_no % 3}"]

    shared = np.zeros((2, 2))
    count = 100_000
    states = [
        Cheap(
            value=shared, line_no=i, func_stack=(f"s{i}",), names={"v"} if i % 1000 == 0 else set()
        )
        for i in range(count)
    ]
    for child, parent in zip(states[1:], states[:-1]):
        child.parent.add(parent)
        parent.children.add(child)
    first, last = states[0], states[-1]
    assert last.lineage.count(" -> ") == count - 1
    assert last.id_features_in_lineage == {"id0", "id1", "id2"}
    assert len(last._get_ancestors()) == count - 1 and last.is_descendent(first)
    assert len(last.get_all_states_between(parent_state=first)) == count - 2
    assert last.get_lowest_common_ancestor_states(comparison_state=states[-2]) == {states[-3]}
    last.remove_nameless_parent_states()
    assert last.parent == {states[-1000]}
    assert states[-2].parent == {states[-1000]}



def test_a_lineage_with_a_cycle_answers_every_walk(frame_state, link):
    a = frame_state(pd.DataFrame({"a_id": [1, 2]}), names={"a"})
    b = link(frame_state(pd.DataFrame({"b_id": [1, 2]})), a)
    c = link(frame_state(pd.DataFrame({"c_id": [1, 2]}), names={"c"}), b)
    link(a, c)
    d = link(frame_state(names={"d"}), c)
    assert d.lineage.count(" -> ") == 4 and d.lineage.count("shape=") == 4
    assert d.id_features_in_lineage == {"a_id", "b_id", "c_id", "x"}
    assert d.is_descendent(a) and d._get_ancestors() == {c: 1, a: 3, b: 2}
    assert d.get_all_states_between(parent_state=a) == {b, c}
    assert isinstance(d.get_lowest_common_ancestor_states(comparison_state=b), set)
    d.remove_nameless_parent_states()
    c.remove_nameless_parent_states()
    assert c.parent == {a} and d.parent == {c}


# --- column kinds ----------------------------------------------------------------------------


def test_categorical_features(frame_state):
    df = pd.DataFrame(
        {
            "words": ["red", "green", "blue"] * 400,
            "codes": [1, 2, 3] * 400,
            "dates": ["2021-03-04", "2021-05-06", "2022-01-02"] * 400,
            "nulls": [None] * 1200,
            "lists": [[1]] * 1200,
            "many": [f"w{i}" for i in range(1200)],
        }
    )
    assert frame_state(df).categorical_features == ["words", "codes"]
    five = pd.DataFrame({"v": [1, 2, 3, 4, 5] * 20})
    assert frame_state(five).categorical_features == []  # 0.05 is not below the share
    empty = pd.DataFrame({"v": pd.Series([], dtype="int64")})
    state = frame_state(empty)
    assert state.categorical_features == [] and state.id_features == []
    assert state.numerical_features == ["v"]


@pytest.mark.parametrize(
    "column, values, expected",
    [
        pytest.param("n", list(range(100)), True, id="all-distinct"),
        pytest.param("n", list(range(90)) + [0] * 10, False, id="ratio-0.9"),
        pytest.param("user_id", list(range(90)) + [0] * 10, True, id="named-id"),
        pytest.param("is_idle", [1] * 100, True, id="id-anywhere-in-name"),
        pytest.param("id", [1] * 100, False, id="plain-id-by-ratio-only"),
        pytest.param("f", [float(i) for i in range(100)], False, id="floats-never"),
        pytest.param("t", [f"t{i}" for i in range(95)] + [None] * 5, True, id="nulls-0.95"),
        pytest.param("t", [f"t{i}" for i in range(89)] + [None] * 11, False, id="nulls-0.89"),
    ],
)
def test_identifier_features(frame_state, column, values, expected):
    state = frame_state(pd.DataFrame({column: values}))
    assert state.id_features == ([column] if expected else [])


def test_identifiers_are_sampled_with_a_seed_and_cached(frame_state):
    df = pd.DataFrame({"a": np.arange(500) % 60, "b": np.arange(500)})
    first, second = frame_state(df), frame_state(df.copy())
    assert first.id_features == second.id_features
    cached = first.id_features
    df["c"] = np.arange(500)
    assert first.id_features is cached


def test_feature_views_and_mapping(scanner, frame_state, link):
    parent = frame_state(pd.DataFrame({"a": [1], "c": [2]}))
    model = scanner.UnstructuredState(value=object(), line_no=1)
    state = link(frame_state(pd.DataFrame({"a": [1], "b": [2], "c": [3]})), parent, model)
    mapping = state.feature_mapping
    assert mapping["a"] == {parent} and mapping["b"] == set() and mapping["zzz"] == set()
    assert state.number_of_features() == 3 and not state.is_lazy
    assert state.feature_present("b") and not state.feature_present("q")
    assert state.feature_present_in_datastate("a") and not state.feature_present_in_datastate("q")


def test_identifiers_in_lineage_pass_through_other_kinds(scanner, frame_state, link):
    grand = frame_state(pd.DataFrame({"z_id": [1, 2]}))
    parent = frame_state(pd.DataFrame({"y_id": [1, 2]}))
    rows = link(scanner.UnstructuredState(value=[[1, 2]], line_no=1), grand)
    state = link(frame_state(pd.DataFrame({"x_id": [1, 2]})), parent, rows)
    assert state.id_features_in_lineage == {"x_id", "y_id", "z_id"}


# --- metadata ----------------------------------------------------------------------------------


def test_data_state_metadata(scanner, frame_state):
    mapping = scanner.FunctionMapping(function_name="load", function_arguments={uuid.uuid4()})
    df = pd.DataFrame(
        {
            "user_id": range(1200),
            "amount": np.linspace(0, 1, 1200),
            "kind": ["a", "b", None] * 400,
            "code": [1, 2] * 600,
            "empty": [np.nan] * 1200,
        }
    )
    state = frame_state(df, names={"df", "base"}, parent_func_mapping=mapping)
    meta = state.metadata_json()
    json.dumps(meta)
    assert list(meta) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert meta["id"] == str(state.state_id) and meta["object_id"] == str(id(df))
    assert meta["variable_names"] == ["base", "df"]
    assert meta["table"] == {"number_of_rows": 1200, "number_of_columns": 5}
    assert meta["parent_function"]["function_name"] == "load"
    assert len(meta["parent_function"]["dataset_function_arguments"]) == 1
    cols = meta["columns"]
    assert cols["user_id"] == {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 1200,
                               "is_id_feature": True}
    assert set(cols["amount"]) >= {"min", "max", "mean", "std"} and cols["amount"]["max"] == 1.0
    assert cols["kind"]["category_counts"] == {"a": 400, "b": 400}
    assert cols["kind"]["number_of_unique"] == 2 and cols["kind"]["number_of_nulls"] == 400
    assert "min" not in cols["code"] and cols["code"]["category_counts"] == {"1": 600, "2": 600}
    assert cols["empty"]["min"] is None and cols["empty"]["std"] is None


def test_metadata_edge_cases(scanner, frame_state):
    meta = frame_state(pd.DataFrame(index=range(3))).metadata_json()
    assert meta["table"] == {"number_of_rows": 3, "number_of_columns": 0} and meta["columns"] == {}
    one = frame_state(
        pd.DataFrame({0: [1.5] + [None] * 99, 1: [3, 4] * 50, 2: list(range(50)) * 2})
    ).metadata_json()
    assert list(one["columns"]) == ["0", "1", "2"] and one["parent_function"] is None
    assert one["columns"]["0"]["mean"] == 1.5 and math.isnan(one["columns"]["0"]["std"])
    assert one["columns"]["1"]["category_counts"] == {"3": 50, "4": 50}
    assert one["columns"]["2"]["min"] == 0.0 and isinstance(one["columns"]["2"]["max"], float)
    rows0 = frame_state(pd.DataFrame({"v": pd.Series([], dtype=float)})).metadata_json()
    assert rows0["columns"]["v"]["mean"] is None and "category_counts" not in rows0["columns"]["v"]


def test_metadata_reads_the_frame_once_per_call():
    # The categorical sample is drawn at random and a lazy container collects on every read:
    # the feature lists are computed once per call, not once per column.
    from tamrix_helmsy.engine.entities.scanner.datastate_objects import DataframeState

    reads = []

    class Counting(DataframeState):
        @property
        def dataframe(self):
            reads.append(1)
            return super().dataframe

    df = pd.DataFrame({f"c{i}": [1, 2, None] * 400 for i in range(6)})
    state = Counting(value=df, line_no=1)
    state.id_features
    reads.clear()
    meta = state.metadata_json()
    assert len(reads) == 1
    assert all("category_counts" in entry and "min" not in entry for entry in meta["columns"].values())
