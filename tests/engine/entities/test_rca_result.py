"""Root-cause results on hand-built contexts: terminal contexts, the lineage subgraph, and the
texts that explain the root causes, cyclic parent links included."""

import json
import uuid

import pandas as pd
import pytest
from pydantic import ValidationError

from tamrix_helmsy.engine.entities.rca_config import TamrixDataset, TamrixModel, TamrixTestContext
from tamrix_helmsy.engine.entities.results import EntityTestResult, RCAResults
from tamrix_helmsy.engine.entities.results import rca_result
from tamrix_helmsy.engine.entities.results.rca_result import feature_in_result, interpret_context
from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def ctx(name, line=1, rows=3, base_features=(), labels=None, comparison=None, model=None):
    def record(variable, count):
        state = DataframeState(value=pd.DataFrame({"a": range(count)}), names={variable},
                               state_name=variable, line_no=line, func_stack=("main",))
        return TamrixDataset.from_scanned_state(state)

    fields = {}
    if comparison:
        fields["comparison_dataset"] = record(comparison, 3)
    if labels:
        fields["dataset_labels"] = record(labels, 3)
    if model:
        fields["model"] = TamrixModel.from_scanned_state(ModelState(
            value=Fitted(), names={model}, line_no=12, func_stack=("main",)))
    return TamrixTestContext(dataset=record(name, rows), base_features=list(base_features),
                             **fields)


def link(child, *parents):
    for parent in parents:
        child.parent_contexts.add(parent)
        parent.child_context = child
    return child


def outcome(features=(), names=None, ran=True, issues=None):
    result = None
    if ran:
        if issues is None:
            issues = pd.DataFrame({"feature": list(features),
                                   "name": list(names or ["missing data"] * len(features))})
        result = (None, issues, pd.DataFrame())
    return EntityTestResult(run_id=uuid.uuid4(), test_name="t", test_params={},
                            test_started=None, result=result)


def results(*entries):
    return RCAResults(results={(node, context): res for node, context, res in entries})


def test_results_validate_their_keys_and_values():
    assert RCAResults().results == {} and RCAResults() == RCAResults(results={})
    with pytest.raises(ValidationError):
        RCAResults(results={("A", ctx("df")): "not a result"})
    with pytest.raises(TypeError):
        hash(RCAResults())


# --- terminal contexts ----------------------------------------------------------------------


def terminal(record):
    return [(c.dataset.name, r, f) for c, r, f in record.get_terminal_node_context()]


def test_terminal_contexts_without_parents():
    named, unnamed, clean = outcome(["age", "income"]), outcome(issues=pd.DataFrame({"x": [1]})), \
        outcome([])
    a, b, c = ctx("a"), ctx("b", base_features=["x"]), ctx("c")
    record = results(("N", a, named), ("N", b, unnamed), ("N", c, clean))
    assert terminal(record) == [("a", named, {"age", "income"}), ("b", unnamed, {"x"})]
    assert terminal(results(("N", ctx("d"), unnamed))) == [("d", unnamed, set())]
    assert terminal(RCAResults()) == [] and terminal(record) == terminal(record)


@pytest.mark.parametrize("child_features, parent_features, expected", [
    (["age", "income"], ["age"], {"income"}),
    (["age", "income"], ["age", "income"], None),
    (["age"], [], {"age"}),
], ids=["partly-upstream", "all-upstream", "clean-parent"])
def test_terminal_child_minus_parent_features(child_features, parent_features, expected):
    parent = ctx("parent")
    child = link(ctx("child"), parent)
    child_result = outcome(child_features)
    record = results(("N", child, child_result), ("N", parent, outcome(parent_features)))
    found = {name: features for name, _, features in terminal(record)}
    assert found.get("child") == expected


@pytest.mark.parametrize("parent_counts, returned", [((1, 2), True), ((3, 1), False)],
                         ids=["more-than-parents", "tie"])
def test_terminal_featureless_issues_against_parents(parent_counts, returned):
    parents = [ctx(f"p{i}") for i in range(len(parent_counts))]
    child = link(ctx("child", base_features=["b"]), *parents)
    entries = [("N", child, outcome(issues=pd.DataFrame({"x": [1, 2, 3]})))]
    for parent, count in zip(parents, parent_counts):
        entries.append(("N", parent, outcome(issues=pd.DataFrame({"x": range(count)}))))
    found = {name: features for name, _, features in terminal(results(*entries))}
    assert ("child" in found) is returned and found.get("child", {"b"}) == {"b"}


def test_terminal_later_result_at_earlier_position_and_missing_parent():
    first, second, other = ctx("first"), ctx("second"), ctx("other")
    later = outcome(["x"])
    record = results(("A", first, outcome([])), ("A", other, outcome(["y"])),
                     ("B", first, later))
    assert [(name, r) for name, r, _ in terminal(record)] == [("first", later),
                                                             ("other", record.results[("A", other)])]
    child = link(ctx("child"), second)
    with pytest.raises(KeyError):
        results(("A", child, outcome(["x"]))).get_terminal_node_context()


# --- describing contexts --------------------------------------------------------------------


def test_interpret_context_lines():
    full = ctx("df", line=5, model="clf")
    assert interpret_context(full) == ('Model with variable names "{\'clf\'}" (created on line 12)'
                                       '\nDataset with variable names "df" (created on line 5)')
    assert interpret_context(full, "> ").startswith("> Model") and "\n> " not in \
        interpret_context(full, "> ")
    pair = ctx("df", comparison="ref")
    assert interpret_context(pair, "> ") == (
        '> Dataset with variable names "df" (created on line 1) compared with Dataset with '
        'variable names "ref" (created on line 1).')
    assert interpret_context(ctx("empty", rows=0, comparison="ref")) == ""
    assert interpret_context(ctx("empty", rows=0, model="clf")).startswith("Model")
    nameless = ctx("df")
    nameless.dataset.state.names = set()
    assert interpret_context(nameless) == 'Dataset with variable names "" (created on line 1)'


def test_feature_in_result():
    triple = outcome(["age", "income"]).result
    assert feature_in_result("age", triple) and not feature_in_result("sex", triple)
    assert not feature_in_result("age", (None, pd.DataFrame({"x": [1]}), None))


# --- feature-level and feature-set interpretation --------------------------------------------


def chain(*specs, base_features=("f", "g")):
    """Contexts C0 <- C1 <- ...: each the parent of the one before."""
    contexts = [ctx(f"C{i}", line=10 + i, base_features=base_features) for i in range(len(specs))]
    for child, parent in zip(contexts, contexts[1:]):
        link(child, parent)
    return contexts


def test_interpret_features_climbs_while_parents_name_the_feature():
    c0, c1, c2 = chain(1, 2, 3)
    record = results(("N", c0, outcome(["f", "g"], ["missing", "missing"])),
                     ("N", c1, outcome(["f"], ["missing"])),
                     ("N", c2, outcome(["g"], ["missing"])))
    assert record.interpret_features().split("\n") == [
        'Root cause of issue {\'missing\'} for feature "f" is at Dataset with variable names '
        '"C1" (created on line 11)',
        'Root cause of issue {\'missing\'} for feature "g" is at Dataset with variable names '
        '"C0" (created on line 10)']


def test_interpret_features_edges():
    assert RCAResults().interpret_features() == ""
    c0, c1 = chain(1, 2)
    # The start is the first entry naming the feature, even when it is the parent.
    record = results(("N", c1, outcome(["f"], ["a"])), ("N", c0, outcome(["f"], ["b"])))
    assert record.interpret_features() == ('Root cause of issue {\'a\'} for feature "f" is at '
                                           'Dataset with variable names "C1" (created on line 11)')
    # A parent whose entries have no usable issues is not followed; no "name" column is set().
    for parent_result in (outcome([]), outcome(ran=False), outcome(issues=pd.DataFrame({"x": [1]}))):
        record = results(("N", c0, outcome(issues=pd.DataFrame({"feature": ["f"]}))),
                         ("N", c1, parent_result))
        assert record.interpret_features().startswith(
            'Root cause of issue set() for feature "f" is at Dataset with variable names "C0"')
    assert results(("N", c0, outcome(issues=pd.DataFrame({"x": [1]})))).interpret_features() == ""


def test_interpret_base_feature_set():
    assert RCAResults().interpret_base_feature_set() == ""
    c0, c1, c2 = chain(1, 2, 3)
    c2.base_features = ["f"]  # another feature set: not followed
    record = results(("N", c0, outcome(["f"], ["missing"])), ("N", c1, outcome(["g"], ["missing"])),
                     ("N", c2, outcome(["f"], ["missing"])))
    lines = record.interpret_base_feature_set().split("\n")
    assert lines[0] in {
        f"Root cause(s) of issues {{'missing'}} for feature set {form} found at: Dataset with "
        'variable names "C1" (created on line 11)' for form in ("{'f', 'g'}", "{'g', 'f'}")}
    assert lines[1] == ("Root cause(s) of issues {'missing'} for feature set {'f'} found at: "
                        'Dataset with variable names "C2" (created on line 12)')
    # The same names in another order are one set; no issues give set().
    c3 = ctx("C3", base_features=["g", "f", "g"])
    record = results(("N", c3, outcome([])), ("N", ctx("C4", base_features=["f", "g"]),
                                              outcome(ran=False)))
    assert record.interpret_base_feature_set().startswith("Root cause(s) of issues set() for")
    assert record.interpret_base_feature_set().count("\n") == 0
    assert results(("N", ctx("x"), outcome(["f"]))).interpret_base_feature_set() == ""


def test_interpret_puts_the_texts_together():
    assert RCAResults().interpret() == " \n\n"
    c0, c1 = chain(1, 2)
    record = results(("N", c0, outcome(["f"], ["missing"])), ("M", c1, outcome(ran=False)),
                     ("M", c0, outcome(["f"], ["missing"])))
    tested, rest = record.interpret().split(" \n\n")
    assert tested == ('Tested : Dataset with variable names "C0" (created on line 10)\n'
                      'Tested : Dataset with variable names "C0" (created on line 10)')
    assert rest == record.interpret_features() + "\n" + record.interpret_base_feature_set()
    nameless = ctx("df", rows=0)
    assert results(("N", nameless, outcome([]))).interpret() == "Tested :  \n\n"


# --- lineage subgraph -----------------------------------------------------------------------


@pytest.fixture
def drawn(monkeypatch):
    """The states handed to the lineage writer, by dataset name."""
    calls = []

    def writer(*, states_in_lineage, lineage_format):
        calls.append((sorted(next(iter(s.names)) for s in states_in_lineage), lineage_format))
        return "graph"

    monkeypatch.setattr(rca_result, "create_lineage_graph_from_nodes", writer)
    return calls


def test_subgraph_follows_parents_with_issues(drawn):
    start, clean, beyond, other = ctx("start"), ctx("clean"), ctx("beyond"), ctx("other")
    link(start, clean, other)
    link(clean, beyond)
    record = results(("N", start, outcome(["f"])), ("N", clean, outcome([])),
                     ("N", beyond, outcome(["f"])), ("N", other, outcome(["f"])))
    assert record.get_rca_data_lineage_subgraph() == "graph"
    assert drawn == [(["other", "start"], "dot")]


def test_subgraph_first_equal_entry_decides(drawn):
    start, parent = ctx("start"), ctx("parent")
    link(start, parent)
    record = results(("N", start, outcome(["f"])), ("A", parent, outcome([])),
                     ("B", parent, outcome(["f"])))
    record.get_rca_data_lineage_subgraph("json")
    assert drawn == [(["start"], "json")]


def test_subgraph_raises_a_key_error_for_a_parent_without_result(drawn):
    start, orphan = ctx("start"), ctx("orphan")
    link(start, orphan)
    with pytest.raises(KeyError) as error:
        results(("N", start, outcome(["f"]))).get_rca_data_lineage_subgraph()
    assert error.value.args == (orphan,)
    assert drawn == []


def test_cyclic_parent_links_end():
    a, b = ctx("a", base_features=["f"]), ctx("b", base_features=["f"])
    a.parent_contexts.add(b)
    b.parent_contexts.add(a)
    record = results(("N", a, outcome(["f"], ["missing"])), ("N", b, outcome(["f"], ["missing"])))
    graph = json.loads(record.get_rca_data_lineage_subgraph("json"))
    assert sorted(o["label"] for o in graph["objects"] if o.get("label") in {"a", "b"}) == \
        ["a", "b"]
    assert record.interpret_features().endswith('"b" (created on line 1)')
    assert record.interpret_base_feature_set().endswith('"b" (created on line 1)')
    looped = ctx("self", base_features=["f"])
    looped.parent_contexts.add(looped)
    assert "self" in results(("N", looped, outcome(["f"]))).interpret()


def test_subgraph_text_of_nothing():
    assert RCAResults().get_rca_data_lineage_subgraph() == \
        'digraph "full-lineage" {\ncompound=true;\n}\n'
    unclean = results(("N", ctx("df"), outcome([])))
    assert json.loads(unclean.get_rca_data_lineage_subgraph("json")) == {"objects": [],
                                                                         "edges": []}
    with pytest.raises(ValueError, match="Invalid format: svg"):
        RCAResults().get_rca_data_lineage_subgraph("svg")
