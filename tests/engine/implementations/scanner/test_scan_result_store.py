"""The store of captured states: adding from several threads, lookups, best-state resolution
and the model-data lookups."""

import threading

import numpy as np
import pandas as pd
import pytest

from conftest import Fitted


def test_a_fresh_store(store):
    assert store.values == [] and store.scan_errors is None and store.imports == ""
    assert store.get_state_by_object_id(1) is None
    assert store.get_state_by_id_and_func_stack(1, ("main",)) is None
    assert store.get_states_by_object_id(1) == []
    assert isinstance(store._results_lock, type(threading.RLock()))


def test_one_entry_per_key_with_merged_names(store, make):
    df = pd.DataFrame({"x": [1]})
    first, second = make(value=df, names={"a"}, line=1), make(value=df, names={"b"}, line=9)
    store.add_result(first)
    store.add_result(second)
    store.add_result(first)
    assert store.values == [first] and store.values[0] is first
    assert first.names == {"a", "b"} and second.names == {"b"}
    assert store.get_state_by_object_id(id(df)) is first

    inner = make(value=df, stack=("main", "f,1"))
    store.add_result(inner)
    store.add_result(make(value=df.copy()))
    assert store.get_states_by_object_id(id(df)) == [first, inner]
    assert store.get_state_by_id_and_func_stack(id(df), ("main", "f,1")) is inner
    for missing in [("main", "g,1"), ("main", "f,1", "x"), ()]:
        assert store.get_state_by_id_and_func_stack(id(df), missing) is None
    assert len(store.values) == 3

    snapshot = store.values
    snapshot.clear()
    assert len(store.values) == 3
    store.scan_errors = record = {"type": "KeyError"}
    store.imports = "import pandas"
    store.clear()
    assert store.values == [] and store.scan_errors is record and store.imports == "import pandas"
    store.add_result(first)
    assert store.values == [first]


def test_states_added_from_many_threads_leave_one_entry_per_key(store, make):
    values = [pd.DataFrame({"x": [i]}) for i in range(40)]
    threads, barrier = 8, threading.Barrier(8)
    errors = []

    def work(worker):
        try:
            barrier.wait()
            for round_ in range(3):
                for i, value in enumerate(values):
                    stack = ("main", f"f,{i % 3}")
                    store.add_result(make(value=value, stack=stack, names={f"n{worker}"}))
                    best = store.get_best_state_by_id_and_func_stack(id(value), stack + ("g,1",))
                    assert best is not None and best.func_stack == stack
                    store.get_states_by_object_id(id(value))
                    store.values
        except Exception as error:  # reported below, in the test's own thread
            errors.append(error)

    pool = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert errors == []
    stored = store.values
    assert len(stored) == len(values)
    assert all(state.names == {f"n{w}" for w in range(threads)} for state in stored)
    assert [state.value for state in stored] == values  # store order is first-added order


def test_best_state_resolution(store, make):
    df = pd.DataFrame({"x": [1]})
    top, inner = make(value=df, stack=("m",)), make(value=df, stack=("m", "f"))
    store.add_result(top)
    store.add_result(inner)
    best = store.get_best_state_by_id_and_func_stack
    assert best(id(df), ("m", "f", "g")) is inner
    assert best(id(df), ("m",)) is top
    assert best(id(df), ("x",)) is top  # nothing encloses: the shallowest
    # Stacks compare entry by entry, not as joined text.
    assert best(id(df), ("m", "fg")) is top
    assert best(id(object()), ("m",)) is None
    assert store.get_dataframe_by_id_and_func_stack(id(df), ("m", "f", "q")) is inner

    loop = pd.DataFrame({"x": [2]})
    store.add_result(make(value=loop, stack=("main", "for r in rows:,#9"), line=3))
    in_91 = store.get_best_state_by_id_and_func_stack(id(loop), ("main", "for r in rows:,#91"))
    assert in_91.line_no == 3  # found by the fallback, not as an enclosing loop
    store.add_result(make(value=loop, stack=("main",), line=4))
    assert store.get_best_state_by_id_and_func_stack(
        id(loop), ("main", "for r in rows:,#91")).line_no == 4


def test_best_state_edge_cases(store, make):
    df = pd.DataFrame({"x": [1]})
    joined = make(value=df, stack=("m,f",))
    split = make(value=df, stack=("m", "f"))
    store.add_result(joined)
    store.add_result(split)
    assert store.get_best_state_by_id_and_func_stack(id(df), ("m,f",)) is joined

    deep = pd.DataFrame({"x": [2]})
    first, second = make(value=deep, stack=("m", "f")), make(value=deep, stack=("m", "f", "g"))
    twin = make(value=deep, stack=("m", "h"))
    for state in (first, second, twin):
        store.add_result(state)
    assert store.get_best_state_by_id_and_func_stack(id(deep), ("m",)) is first

    anywhere = pd.DataFrame({"x": [3]})
    bare = make(value=anywhere, stack=())
    store.add_result(bare)
    assert store.get_best_state_by_id_and_func_stack(id(anywhere), ("q", "r")) is bare
    assert store.get_best_state_by_id_and_func_stack(id(anywhere), ()) is bare


def test_kind_variants(store, make):
    agent_state = make("agent", stack=("main",))
    store.add_result(agent_state)
    key = (agent_state.object_id, ("main",))
    assert store.get_dataframe_by_id_and_func_stack(*key) is None
    assert store.get_best_state_by_id_and_func_stack(*key) is agent_state
    assert store.get_agent_by_id_and_func_stack(*key) is agent_state
    assert store.get_agent_by_id_and_func_stack(id(object()), ("main",)) is None


def test_lookups_by_kind(store, make):
    shared = Fitted()
    data = make("other", value=shared)
    model = make("model", value=shared, stack=("main", "f,2"))
    store.add_result(data)
    store.add_result(model)
    assert store.get_model_state_by_object_id(id(shared)) is model
    assert store.get_dataframe_state_by_object_id(id(shared)) is None
    df = pd.DataFrame({"x": [1]})
    a, b = make(value=df, stack=("main", "f,1")), make(value=df)
    store.add_result(a)
    store.add_result(b)
    assert store.get_dataframe_state_by_object_id(id(df)) is a
    assert store.get_dataframe_state_by_object_id(None) is None
    assert store.get_model_state_by_object_id(12345) is None


def test_parent_or_existing_state(store, make):
    df = pd.DataFrame({"x": [1]})
    states = {stack: make(value=df, stack=stack) for stack in [(), ("a",), ("a", "b"), ("a", "d"),
                                                              ("a", "b", "c", "e")]}
    for state in states.values():
        store.add_result(state)
    assert store.get_parent_or_existing_state(value=df, func_stack=("a", "b", "c")) is states[
        ("a", "b")]
    assert store.get_parent_or_existing_state(value=df, func_stack=("a",)) is states[("a",)]
    assert store.get_parent_or_existing_state(value=df, func_stack=("z",)) is states[()]
    assert store.get_parent_or_existing_state(value=object(), func_stack=("a",)) is None


def test_get_or_add_state_from_dataframe(store, make):
    with pytest.raises(ValueError, match="^Dataset on line number: 7 is of unsupported data type: "
                                         "<class 'list'>$"):
        store.get_or_add_state_from_dataframe([1, 2], 7)
    assert store.values == []
    df = pd.DataFrame({"x": [1, 2]})
    existing = make(value=df, stack=("main", "f,1"))
    store.add_result(existing)
    assert store.get_or_add_state_from_dataframe(df, 3) is existing
    array = np.zeros((2, 2))
    added = store.get_or_add_state_from_dataframe(array, 5)
    assert added.line_no == 5 and added.func_stack == () and added.names == set()
    assert store.get_state_by_id_and_func_stack(id(array), ()) is added

    # A zero-row state: a new one is built, and the one the store keeps is handed back.
    empty = pd.DataFrame({"x": []})
    first = store.get_or_add_state_from_dataframe(empty, 1)
    again = store.get_or_add_state_from_dataframe(empty, 2)
    assert again is first is store.get_state_by_id_and_func_stack(id(empty), ())


def test_validation_labels(store, make):
    model = make("model")
    assert store.get_validation_dfstate(model) is None
    model.validation_dataset.append(make(value=pd.DataFrame({"a": range(3), "b": range(3)})))
    wide = make(value=pd.DataFrame({"a": range(3), "b": range(3)}))
    nameless = make(value=pd.Series(range(3)))
    named = make(value=pd.Series(range(3)), names={"y_valid"})
    for state in (wide, nameless, named):
        store.add_result(state)
    assert store.get_validation_dfstate(model) is named and nameless.names == set()

    other = type(store)()
    other.add_result(wide)
    other.add_result(nameless)
    assert other.get_validation_dfstate(model) is nameless
    assert nameless.names == {"validation_labels"}
    assert other.get_validation_dfstate(model) is nameless


def test_shortest_path(store, make):
    a = make()
    b = make(parents=[a])
    start = make(parents=[b])
    for state in (a, b, start):
        store.add_result(state)
    assert store.get_shortest_path(parent_node=a, child_node=start) == [start, b, a]
    start.parent.add(a)
    assert store.get_shortest_path(parent_node=a, child_node=start) == [start, a]
    assert store.get_shortest_path(parent_node=start, child_node=a) == []
    outsider = make()
    assert store.get_shortest_path(parent_node=outsider, child_node=outsider) == [outsider]
    assert store.get_shortest_path(parent_node=outsider, child_node=start) == []

    root = make()
    middle = make("other", parents=[root])
    leaf = make(parents=[middle])
    for state in (root, middle, leaf):
        store.add_result(state)
    assert store.get_shortest_path(parent_node=root, child_node=leaf) == []


def test_the_index_follows_changes_made_behind_its_back(store, make):
    df = pd.DataFrame({"x": [1]})
    state = make(value=df)
    store.add_result(state)
    assert store.get_state_by_object_id(id(df)) is state
    del store._all_objects[(id(df), ("main",))]
    assert store.get_state_by_object_id(id(df)) is None
    store._all_objects = {(id(df), ("main",)): state}
    assert store.get_best_state_by_id_and_func_stack(id(df), ("main", "f")) is state


class CountingLock:
    """A re-entrant lock that counts how often it is taken."""

    def __init__(self):
        self.inner = threading.RLock()
        self.taken = 0

    def acquire(self, *args, **kwargs):
        self.taken += 1
        return self.inner.acquire(*args, **kwargs)

    def release(self):
        self.inner.release()


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda s, i: s.values, id="values"),
        pytest.param(lambda s, i: s.get_state_by_id_and_func_stack(i, ("main",)), id="by-key"),
        pytest.param(lambda s, i: s.get_states_by_object_id(i), id="by-object"),
        pytest.param(lambda s, i: s.get_dataframe_by_id_and_func_stack(i, ("x",)), id="data-best"),
        pytest.param(lambda s, i: s.get_agent_by_id_and_func_stack(i, ("x",)), id="agent-best"),
    ],
)
def test_reads_of_the_map_take_the_lock(store, make, read):
    state = make()
    store.add_result(state)
    store._results_lock = lock = CountingLock()
    read(store, state.object_id)
    assert lock.taken >= 1 and "unlocked" in repr(lock.inner)  # taken, then released
