"""The transitions of a root-cause walk over hand-built lineage: edges, parent contexts and
their filters, and the rewrite of a test configuration for its context."""

import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    TamrixDataset,
    TamrixModel,
    TamrixTestContext,
)
from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState
from tamrix_helmsy.engine.entities.test_config import EntityTest
from tamrix_helmsy.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions,
    get_valid_parent_contexts,
    get_valid_parent_datastates,
    is_valid_transition,
    update_config_with_context,
    update_parameter_and_metadata,
)


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def state(name, columns=("a", "b"), parents=()):
    made = DataframeState(value=pd.DataFrame({c: [1, 2] for c in columns}), names={name},
                          line_no=1, func_stack=("main",))
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    return made


def record(s):
    return TamrixDataset.from_scanned_state(s)


def graph(edges, nodes=("A", "B", "C")):
    return RCAConfig.model_validate({
        "tests": {"nodes": {n: ["t"] for n in nodes}, "config": {}},
        "rca": {"graph": edges, "default_entrypoint": edges[0][0]}}).rca_networkx_graph


@pytest.mark.parametrize("condition, issues, expected", [
    ("either", True, True), ("either", False, True), ("success", True, False),
    ("success", False, True), ("failure", True, True), ("failure", False, False)])
def test_is_valid_transition(condition, issues, expected):
    g = graph([["A", "B", {"condition": condition}]])
    assert is_valid_transition(agraph=g, anedge=("A", "B"), current_node_has_issues=issues) \
        is expected
    with pytest.raises(TypeError):
        is_valid_transition(g, ("A", "B"), issues)


def test_candidates_follow_edges_in_graph_order():
    g = graph([["A", "C", {"condition": "success"}], ["A", "B", {"condition": "failure"}],
               ["A", "A", {"condition": "either", "switch_to_parent_context": True}]])
    top = state("top")
    context = TamrixTestContext(dataset=record(state("df", parents=[top])))
    # An empty issues stack is no issue: success and either edges.
    pairs = get_candidate_transitions(g, "A", context, set(), [])
    assert [(n, c is context) for n, c in pairs] == [("C", True), ("A", False)]
    assert pairs[1][1].dataset.state is top and pairs[1][1].child_context is context
    pairs = get_candidate_transitions(g, "A", context, {"a"}, [False, True])
    assert [n for n, _ in pairs] == ["B", "A"] and all(isinstance(n, str) for n, _ in pairs)
    assert get_candidate_transitions(g, "C", context, set(), []) == [("T", context)]
    assert get_candidate_transitions(g, "Z", context, set(), []) == []


def test_parent_contexts_share_unreplaced_fields():
    top = state("top", columns=("a", "b", "c"))
    labels = record(state("y"))
    model = TamrixModel.from_scanned_state(ModelState(value=Fitted(), names={"m"}, line_no=1))
    context = TamrixTestContext(dataset=record(state("df", parents=[top])), dataset_labels=labels,
                                model=model, entrypoint="E", base_features=["a"])
    context.parent_contexts.add(TamrixTestContext(dataset=labels))
    [parent] = get_valid_parent_contexts(rcacontext=context)
    assert parent.dataset.state is top and parent.dataset.columns == ["a", "b", "c"]
    assert parent.dataset_labels is labels and parent.model is model
    assert parent.base_features is context.base_features
    assert (parent.entrypoint, parent.child_context, parent.parent_contexts) == ("E", context, set())
    [moved] = get_valid_parent_contexts(rcacontext=context, entrypoint="F")
    assert moved.entrypoint == "F"
    assert get_valid_parent_contexts(
        rcacontext=context, data_lineage_transition_options="COMPARISON") == []
    with pytest.raises(NotImplementedError, match="Unknown data lineage transition specified."):
        get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options="base")
    with pytest.raises(TypeError):
        get_valid_parent_contexts(context)


@pytest.mark.parametrize("feature_filter, required, expected", [
    (None, None, {"ac": ["a", "c"], "bd": ["b", "d"]}),
    ({"a", "b"}, None, {"ac": ["a"], "bd": ["b"]}),
    ({"a"}, None, {"ac": ["a"]}),
    (set(), None, {}),
    (set(), {"a", "c"}, {"ac": []}),
    ({"b"}, {"a"}, {"ac": []}),
], ids=["no-filter", "filter", "one-feature", "empty-filter", "base-features-only",
        "base-features-decide"])
def test_valid_parent_datastates(feature_filter, required, expected):
    child = state("child", parents=[state("ac", ("a", "c")), state("bd", ("b", "d"))])
    found = get_valid_parent_datastates(record(child), feature_filter, required)
    assert {r.name: r.columns for r in found} == expected
    assert all(r.base is False for r in found)
    assert get_valid_parent_datastates(record(state("orphan"))) == []


@pytest.mark.parametrize("feature_filter", [None, {"a"}], ids=["no-filter", "filter"])
def test_parents_that_are_not_data_are_passed_over(feature_filter):
    import numpy as np
    from tamrix_helmsy.engine.entities.scanner import UnstructuredState

    generator = UnstructuredState(value=np.random.default_rng(0), names={"rng"}, line_no=1)
    fitted = ModelState(value=Fitted(), names={"m"}, line_no=1)
    child = state("child", parents=[state("data"), generator, fitted])
    found = get_valid_parent_datastates(record(child), feature_filter)
    assert [r.name for r in found] == ["data"]


def test_linkage_keeps_parents_on_the_path():
    origin = state("origin")
    middle = state("middle", parents=[origin])
    side = state("side")
    base = state("base", parents=[middle, side])
    comparison_parent = state("cparent")
    origin.parent.add(comparison_parent)
    context = TamrixTestContext(dataset=record(base), comparison_dataset=record(origin))
    kept = get_valid_parent_contexts(rcacontext=context, maintain_base_comparison_linkage=True)
    assert [c.dataset.name for c in kept] == ["middle"]
    # The comparison climbs to an ancestor of the base state, and only to one.
    context = TamrixTestContext(dataset=record(base), comparison_dataset=record(middle))
    climbed = get_valid_parent_contexts(rcacontext=context, maintain_base_comparison_linkage=True,
                                        data_lineage_transition_options="COMPARISON")
    assert [c.comparison_dataset.name for c in climbed] == ["origin"]
    stray = state("stray")
    middle.parent.add(stray)
    climbed = get_valid_parent_contexts(rcacontext=context, maintain_base_comparison_linkage=True,
                                        data_lineage_transition_options="COMPARISON")
    assert sorted(c.comparison_dataset.name for c in climbed) == ["origin", "stray"]
    unrelated = TamrixTestContext(dataset=record(base), comparison_dataset=record(state("far",
                                  parents=[state("farther")])))
    assert get_valid_parent_contexts(rcacontext=unrelated, maintain_base_comparison_linkage=True,
                                     data_lineage_transition_options="COMPARISON") == []
    # Without a comparison dataset, and with a label option, nothing is dropped.
    alone = TamrixTestContext(dataset=record(base), dataset_labels=record(base))
    assert len(get_valid_parent_contexts(rcacontext=alone,
                                         maintain_base_comparison_linkage=True)) == 2
    assert len(get_valid_parent_contexts(rcacontext=alone, maintain_base_comparison_linkage=True,
                                         data_lineage_transition_options="BASE_LABEL")) == 2


def test_update_config_with_context():
    test = EntityTest.model_validate({
        "name": "scan_missing_data", "category": "general",
        "parameters": {"dataset": None, "features": ["old"], "threshold": 0.6},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "d",
        "feature_type": ["numerical"], "version": "1.0.0", "active": True,
        "metadata": {"parameters": {"dataset": {"names": ["df"], "features": ["old"]}}}})
    base, labels, comparison, comparison_labels = (state(n) for n in ("df", "y", "ref", "ry"))
    model = TamrixModel.from_scanned_state(ModelState(value=Fitted(), names={"m"}, line_no=1))
    context = TamrixTestContext(dataset=record(base), dataset_labels=record(labels),
                                comparison_dataset_labels=record(comparison_labels), model=model,
                                base_features=["a"])
    rewritten = update_config_with_context(test, context)
    assert rewritten.parameters == {"dataset": base.object_id, "features": ["a"],
                                    "threshold": 0.6, "model": model.state.object_id,
                                    "dataset_label": labels.object_id}
    assert rewritten.parameters["features"] is context.base_features
    assert rewritten.metadata["parameters"] == {
        "dataset": {"names": ["df"], "features": ["a", "b"]},
        "dataset_label": {"features": ["a", "b"]}}
    assert test.parameters["dataset"] is None and test.metadata["parameters"]["dataset"][
        "features"] == ["old"]
    context.comparison_dataset = record(comparison)
    context.base_features = []
    rewritten = update_config_with_context(test_config=test, current_context=context)
    assert rewritten.parameters["features"] == ["old"]
    assert rewritten.parameters["comparison_dataset_label"] == comparison_labels.object_id
    del test.parameters["features"]
    context.base_features = ["a"]
    assert "features" not in update_config_with_context(test, context).parameters


def test_update_parameter_and_metadata():
    test = EntityTest.model_validate({
        "name": "z_score", "category": "univariate", "parameters": {}, "description": "d",
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "feature_type": ["numerical"], "version": "1.0.0", "active": True})
    update_parameter_and_metadata(test, "dataset", "features", 7, ["a"])
    assert test.parameters == {"dataset": 7}
    assert test.metadata == {"parameters": {"dataset": {"features": ["a"]}}}
