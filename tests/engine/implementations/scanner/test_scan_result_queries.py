"""End-of-scan clean-ups, queries by kind, name and function, candidate test states and the
scan's lineage graph."""

import json

import pandas as pd
import pytest

from conftest import Fitted


def fill(store, *states):
    for state in states:
        store.add_result(state)
    return list(states)


# --- clean-ups -------------------------------------------------------------------------------


def test_remove_nameless_states(store, make):
    root = make(names={"root"})
    nameless = make(parents=[root])
    child = make(names={"child"}, parents=[nameless])
    model, agentless = make("model"), make("other", names={"kept"})
    fill(store, root, nameless, child, model, agentless)
    store.remove_nameless_states()
    assert store.values == [root, child, model, agentless]
    assert nameless not in root.children and child.parent == {nameless}


def test_remove_invalid_modelstates(store, make):
    from tamrix_helmsy.engine.entities.scanner import ModelState

    class Builtin:
        fit = predict = len

    no_predict = ModelState.model_construct(value=object(), line_no=1, func_stack=("main",))

    states = fill(
        store,
        make(names={"d"}),
        make("model", value=Fitted()),
        make("model", value=Fitted),
        make("model", value=Builtin()),
        no_predict,
        make("other", names={"o"}),
    )
    first = store._all_objects
    store.remove_invalid_modelstates()
    assert store.values == [states[0], states[1], states[5]] and store._all_objects is not first


def test_clean_up_loop_vars_keeps_the_first_copy(store, make):
    a, b, c = (make(names={"df"}, line=6) for _ in range(3))
    x = make(names={"out"}, line=7, parents=[b])
    d, i = make(names={"df"}, line=3), make(names={"i"}, line=6)
    fill(store, a, b, c, x, d, i)
    store.clean_up_loop_vars(set())
    assert store.values == [a, b, c, x, d, i]
    store.clean_up_loop_vars({("df", 6)})
    assert store.values == [x, a] and x.parent == {a}
    assert a.children == set() and b.children == {x}


def test_clean_up_loop_vars_with_several_pairs(store, make):
    first_i, second_i = make(names={"i"}, line=6), make(names={"i"}, line=6)
    first_df, second_df = make(names={"df"}, line=6), make(names={"df"}, line=6)
    early = make(names={"df"}, line=3)
    fill(store, first_i, second_i, first_df, second_df, early)
    store.clean_up_loop_vars({("i", 6), ("df", 6)})
    assert set(store.values) == {first_i, first_df, early}

    other = type(store)()
    a1, a2 = make(names={"a"}, line=5), make(names={"a"}, line=5)
    x = make(names={"x"}, line=6, parents=[a2])
    fill(other, a1, a2, x)
    other.clean_up_loop_vars([("a", 5), ("b", 9)])
    assert x.parent == {a1} and a2 in other.values


# --- queries ---------------------------------------------------------------------------------


def test_kinds_names_and_lines(store, make):
    df3, df7 = make(names={"df"}, line=3), make(names={"df"}, line=7)
    clf = make("model", names={"clf"})
    agent = make("agent", names={"bot"})
    other = make("other", names={"a", "b"})
    fill(store, df3, df7, clf, agent, other)
    assert store.get_models() == [clf] and store.get_dataframes() == [df3, df7]
    assert store.get_agent_states() == [agent] and store.get_unstructured_states() == [other]
    assert sorted(store.list_states()) == ["a", "b", "bot", "clf", "df"]
    assert store.list_dataframes() == ["df"] and store.list_models() == ["clf"]
    assert store.list_agents() == ["bot"]
    assert store.get_dataframe_state("df") is df3 and store.get_dataframe_state("df", 0) is df3
    assert store.get_dataframe_state("df", 7) is df7 and store.get_dataframe_state("df", 5) is None
    assert store.get_dataframe_state("clf") is None and store.get_model_state("df") is None
    assert store.get_model_state("clf") is clf and store.get_agent_state("bot") is agent
    empty = type(store)()
    assert empty.get_models() == [] and empty.list_states() == []


def test_last_state_of_a_function(store, make):
    s1 = make(stack=("main", "train_model,3"))
    s2 = make(stack=("main", "load_data,9"))
    fill(store, s1, s2)
    assert store.get_last_state_from_func_name("load") is s2
    assert store.get_last_state_from_func_name("train") is s1
    assert store.get_last_state_from_func_name("predict") is None
    assert store.get_last_state_from_func_name("main") is s2


def test_full_lineage_graph_leaves_models_out(store, make):
    raw = make(names={"raw"})
    head = make(names={"head"}, parents=[raw])
    fill(store, raw, head, make("model", names={"clf"}))
    document = json.loads(store.create_full_lineage_graph("json"))
    names = {o["name"] for o in document["objects"]}
    assert names == {f"node_{raw.state_id.hex}", f"node_{head.state_id.hex}"}
    assert store.create_full_lineage_graph().startswith('digraph "full-lineage"')
    with pytest.raises(ValueError, match="^Invalid format: svg$"):
        store.create_full_lineage_graph("svg")


# --- candidate test states -------------------------------------------------------------------


def test_candidates_of_a_chain(store, make):
    a = make(names={"a"})
    b = make(names={"b"}, parents=[a])
    c = make(names={"c"}, parents=[b])
    fill(store, c, a, b)
    assert store.candidate_test_states == [c, a]
    assert store.debug_candidate_test_states == [c]
    model = make("model", training_dataset=b)
    store.add_result(model)
    assert store.candidate_test_states == [c, a, b, model]
    assert store.debug_candidate_test_states == [c, b, model]
    first = store.candidate_test_states
    first.clear()
    assert store.candidate_test_states == [c, a, b, model]


def test_candidates_through_validation_and_common_ancestors(store, make):
    table = make(names={"table"})
    middle = make(names={"middle"}, parents=[table])
    train = make(names={"train"}, parents=[middle])
    valid = make(names={"valid"}, parents=[middle])
    labels = make(names={"labels"}, parents=[table])
    make(names={"later"}, parents=[labels])
    make(names={"t2"}, parents=[train])
    make(names={"v2"}, parents=[valid])
    model = make("model", training_dataset=train, validation_dataset=[valid],
                 validation_labels=[labels])
    bare = make("model")
    fill(store, table, middle, train, valid, labels, model, bare)
    assert store.training_validation_common_ancestors == {middle}
    assert store.debug_candidate_test_states == [middle, train, valid, labels, model, bare]
    assert store.candidate_test_states == [table, middle, train, valid, labels, model, bare]
