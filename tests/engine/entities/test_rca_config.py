"""Root-cause configurations: reading, normal form, graph checks and parameter overrides."""

import ast
import copy
import json
import re

import pytest
from pydantic import TypeAdapter, ValidationError

from tamrix_helmsy.engine.entities.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    RCARecommenderConfig,
    TamrixRCA,
    TamrixRCATransitionOptions,
    TamrixTests,
    TransitionCondition,
)
from tamrix_helmsy.engine.entities.rca_config.rca_config import MIN_EDGE_COMPONENTS, process_edge

DEFAULTS = {"condition": "either", "switch_to_parent_context": False,
            "lineage_transition_option": "BASE", "maintain_base_comparison_linkage": False,
            "feature_filter": False}


def graph(edges, entry="A"):
    return TamrixRCA.model_validate({"graph": edges, "default_entrypoint": entry})


def config(edges, nodes=None, entry="A", **tests):
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes if nodes is not None else {"A": ["t"], "B": ["t"]},
                  "config": {}, **tests},
        "rca": {"graph": edges, "default_entrypoint": entry}})


def messages(excinfo):
    return [(e["loc"], e["msg"]) for e in excinfo.value.errors()]


def test_exports_and_enumerations():
    import tamrix_helmsy.engine.entities.rca_config as package

    assert set(package.__all__) >= {"RCAConfig", "RCARecommenderConfig", "TamrixRCA",
                                     "TamrixRCATransitionOptions", "TamrixTests",
                                     "TransitionCondition", "LineageTransitionOption"}
    assert "process_edge" not in package.__all__ and MIN_EDGE_COMPONENTS == 2
    assert [m.value for m in TransitionCondition] == ["success", "failure", "either"]
    assert [m.value for m in LineageTransitionOption] == ["COMPARISON", "BASE",
                                                           "COMPARISON_LABEL", "BASE_LABEL"]
    assert TransitionCondition.failure == "failure"


def test_a_two_member_edge_gets_default_options_and_a_terminal_edge():
    cfg = config([["A", "B"]])
    assert cfg.rca.graph == [("A", "B", TamrixRCATransitionOptions()), ("B", "T", None)]
    dumped = json.loads(cfg.model_dump_json())
    assert dumped["rca"]["graph"] == [["A", "B", DEFAULTS], ["B", "T", None]]
    assert dumped["tests"]["config_overrides"] is None
    again = RCAConfig.model_validate_json(cfg.model_dump_json())
    assert again == cfg and again.rca.graph == cfg.rca.graph
    view = cfg.rca_networkx_graph
    assert list(view.edges) == [("A", "B"), ("B", "T")]
    assert view.edges["B", "T"]["condition"] is TransitionCondition.either
    assert cfg.rca_networkx_graph is not view


@pytest.mark.parametrize(
    "third, expected",
    [(True, TamrixRCATransitionOptions(condition="failure")),
     (False, TamrixRCATransitionOptions(condition="success")),
     (None, None),
     ({"feature_filter": True, "unknown": 1}, TamrixRCATransitionOptions(feature_filter=True)),
     (TamrixRCATransitionOptions(switch_to_parent_context=True),
      TamrixRCATransitionOptions(switch_to_parent_context=True))],
    ids=["true", "false", "null", "mapping", "record"],
)
def test_the_third_member_of_an_edge(third, expected):
    assert process_edge(["A", "B", third, "ignored"]) == ("A", "B", expected)
    assert graph([["A", "B", third]]).graph[0] == ("A", "B", expected)


@pytest.mark.parametrize("third", [1, "failure", [True]], ids=["number", "text", "list"])
def test_other_third_members_are_refused(third):
    with pytest.raises(ValidationError) as excinfo:
        graph([["A", "B", third]])
    assert excinfo.value.errors()[0]["loc"] == ("graph",)


EDGE_FORM = ". A valid edge must be a tuple with at least 2 members."


@pytest.mark.parametrize(
    "edges, message",
    [
        ([], "Empty DAG for RCA graph."),
        ([["A"]], "Invalid edge ['A']" + EDGE_FORM),
        ([("A",)], "Invalid edge ('A',)" + EDGE_FORM),
        ([["A"], ["B", "C"], ["C", "B"]], "Invalid edge ['A']" + EDGE_FORM),
        ([["T", "A"]], 'The terminal node "T" canot be used as a non-terminal node.'),
        ([["A", "A"], ["A", "B"]], "Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "A", None], ["A", "B"]],
         "Self loops with no context switch ('A', 'A') are not allowed."),
        # Malformed values get the edge-form message instead of a raw error.
        ("AB", "Invalid edge 'AB'" + EDGE_FORM),
        ({"A": "B"}, "Invalid edge {'A': 'B'}" + EDGE_FORM),
        ([["A", "B"], "AB"], "Invalid edge 'AB'" + EDGE_FORM),
        ([5], "Invalid edge 5" + EDGE_FORM),
        ([None], "Invalid edge None" + EDGE_FORM),
        ([[1, "B"]], "Invalid edge [1, 'B']" + EDGE_FORM),
        ([[["A"], "B"]], "Invalid edge [['A'], 'B']" + EDGE_FORM),
    ],
    ids=["empty", "one-member-list", "one-member-tuple", "form-before-cycles",
         "terminal-source", "self-loop", "self-loop-null", "text-graph", "mapping-graph",
         "text-edge", "number-edge", "null-edge", "number-label", "list-label"],
)
def test_graph_checks(edges, message):
    with pytest.raises(ValidationError) as excinfo:
        graph(edges)
    assert messages(excinfo) == [(("graph",), "Value error, " + message)]


@pytest.mark.parametrize(
    "edges, nodes",
    [([["A", "B"], ["B", "A"]], {"A", "B"}),
     # The cycle check runs before the terminal-node check.
     ([["T", "A"], ["A", "T"]], {"A", "T"}),
     ([["A", "A", {"switch_to_parent_context": True}], ["A", "B"], ["B", "C"], ["C", "A"]],
      {"A", "B", "C"})],
    ids=["two-nodes", "through-terminal", "beside-a-switching-loop"],
)
def test_cycles_are_refused(edges, nodes):
    with pytest.raises(ValidationError) as excinfo:
        graph(edges)
    [(loc, message)] = messages(excinfo)
    found = re.fullmatch(r'Value error, Found one cycle for the nodes "(.*)"\. '
                         r"The RCA graph cannot contain cycles\.", message)
    assert loc == ("graph",) and found
    cycle = ast.literal_eval(found.group(1))
    assert isinstance(cycle, list) and set(cycle) == nodes


def test_self_loops_that_switch_context():
    switching = {"switch_to_parent_context": True}
    g = graph([["A", "A", switching], ["A", "B"]])
    assert [(s, t) for s, t, _ in g.graph] == [("A", "A"), ("A", "B"), ("B", "T")]
    assert [(s, t) for s, t, _ in graph([["A", "A", switching]]).graph] == [("A", "A")]
    # The pair's last listing with options decides.
    with pytest.raises(ValidationError, match="Self loops with no context switch"):
        graph([["A", "A", switching], ["A", "A", False], ["A", "B"]])


def test_a_repeated_pair_is_one_edge_with_the_last_options():
    cfg = config([["A", "B", True], ["A", "B", False]])
    assert len(cfg.rca.graph) == 3
    view = cfg.rca_networkx_graph
    assert view.number_of_edges() == 2
    assert view.edges["A", "B"]["condition"] is TransitionCondition.success


@pytest.mark.parametrize("entry, ok", [("A", True), ("B", True), ("T", False), ("Z", False)])
def test_entry_points(entry, ok):
    if ok:
        assert graph([["A", "B"]], entry).default_entrypoint == entry
        return
    with pytest.raises(ValidationError) as excinfo:
        graph([["A", "B"]], entry)
    assert messages(excinfo) == [(
        (), f'Value error, Unknown default entry point "{entry}" for RCA graph.')]


@pytest.mark.parametrize(
    "nodes, message",
    [({"A": [], "T": ["t"]}, 'The label "A" has no tests associated with it.'),
     ({"A": ["t", "  "]}, 'Empty string test found for node "A"'),
     ({"T": ["t"], "A": []}, 'The label "T" is reserved and cannot be used as a test node label.'),
     ({"A": ["t"]}, 'Unable to find node "B" in test nodes.')],
    ids=["no-tests", "blank-test", "reserved", "unknown-node"],
)
def test_configuration_checks(nodes, message):
    with pytest.raises(ValidationError) as excinfo:
        config([["A", "B"]], nodes)
    assert messages(excinfo) == [((), "Value error, " + message)]


def test_test_nodes_absent_from_the_graph_pass_and_names_are_kept():
    cfg = config([["A", "B"]], {"A": [" t "], "B": ["t"], "unused": ["u"]})
    assert cfg.tests.nodes["A"] == [" t "]


def test_failures_of_both_fields_are_reported_together():
    with pytest.raises(ValidationError) as excinfo:
        RCAConfig.model_validate({"tests": {"nodes": {"A": ["t"]}},
                                  "rca": {"graph": [], "default_entrypoint": 3}})
    locations = {e["loc"] for e in excinfo.value.errors()}
    assert locations == {("tests", "config"), ("rca", "graph"), ("rca", "default_entrypoint")}


OVERRIDES = {"A": {"t": {"threshold": "threshold", "features": "features", "lag": "lag"},
                   "missing": {"x": "threshold"}},
             "Z": {"t": {"threshold": "threshold"}}}


def override_config():
    return RCAConfig.model_validate({
            "tests": {"nodes": {"A": ["t"], "B": ["t"]},
                      "config": {"A": {"t": {"threshold": 3.0, "other": 1}}, "B": {"t": {}}},
                      "config_overrides": OVERRIDES},
            "rca": {"graph": [["A", "B"]], "default_entrypoint": "A"}})


def test_test_overrides():
    cfg = override_config()
    params = {"threshold": 2.5, "features": ["a", "b"]}
    cfg.apply_test_overrides(params)
    assert cfg.tests.config == {"A": {"t": {"threshold": 2.5, "other": 1, "features": ["a", "b"]}},
                                "B": {"t": {}}}
    params["features"].append("c")
    assert cfg.tests.config["A"]["t"]["features"] == ["a", "b"]
    once = copy.deepcopy(cfg.tests.config)
    cfg.apply_test_overrides({"threshold": 2.5, "features": ["a", "b"]})
    assert cfg.tests.config == once


def test_overrides_do_nothing_without_overrides_or_parameters():
    cfg = config([["A", "B"]])
    cfg.apply_test_overrides({"threshold": 1})
    assert cfg.tests.config == {}
    cfg = override_config()
    cfg.apply_test_overrides({})
    assert cfg.tests.config["A"]["t"] == {"threshold": 3.0, "other": 1}


def test_two_parameters_from_one_source_get_their_own_copies():
    cfg = RCAConfig.model_validate({
        "tests": {"nodes": {"A": ["t"]}, "config": {"A": {"t": {}}},
                  "config_overrides": {"A": {"t": {"x": "f", "y": "f"}}}},
        "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}})
    cfg.apply_test_overrides({"f": [1]})
    x, y = cfg.tests.config["A"]["t"]["x"], cfg.tests.config["A"]["t"]["y"]
    assert x == y == [1] and x is not y


ENTRY = {"test_name": "z_score", "test_version": "1.0.0",
         "rca_config": {"tests": {"nodes": {"A": ["z_score"]}, "config": {}},
                        "rca": {"graph": [["A", "A", {"switch_to_parent_context": True}]],
                                "default_entrypoint": "A"}}}


def test_pool_entries_read_as_a_json_array():
    adapter = TypeAdapter(list[RCARecommenderConfig])
    entries = adapter.validate_json(json.dumps([ENTRY]))
    assert str(entries[0].test_version) == "1.0.0"
    written = json.loads(entries[0].model_dump_json())
    assert written["test_version"] == "1.0.0"
    with pytest.raises(ValidationError):
        adapter.validate_json(json.dumps([ENTRY, dict(ENTRY, test_version="1.0")]))
    with pytest.raises(ValidationError):
        RCARecommenderConfig.model_validate(dict(ENTRY, test_version=1))


def test_records_are_values_not_hashable():
    options = TamrixRCATransitionOptions(condition="failure")
    assert options == TamrixRCATransitionOptions(condition=TransitionCondition.failure)
    with pytest.raises(TypeError):
        hash(options)
    tests = TamrixTests(nodes={"A": ["t"]}, config={}, extra="ignored")
    assert not hasattr(tests, "extra")
