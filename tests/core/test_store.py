import copy
import pickle

import pytest

import tamrix_helmsy.core.store as store_module
from tamrix_helmsy.core.store import Store


class Pipeline:
    def __init__(self, name):
        self.name = name


@pytest.fixture
def chain():
    """A grandparent, parent and child store; "kpis" lives in the parent, "root" in the grandparent."""
    grandparent = Store()
    grandparent.root = "g"
    parent = Store(grandparent)
    parent.kpis = [1]
    return grandparent, parent, Store(parent)


def test_instance_dict_holds_only_the_three_attributes():
    s = Store()
    s.a = 1
    s.b = 2
    assert s.__dict__ == {"_db": {"a": 1, "b": 2}, "_parent_store": None, "_pipeline_name": None}
    assert list(s.__dict__) == ["_db", "_parent_store", "_pipeline_name"]
    assert Store.__bases__ == (object,)


def test_missing_names_raise_attribute_error_with_the_bare_name():
    s = Store()
    with pytest.raises(AttributeError) as info:
        s.kpis
    assert str(info.value) == "kpis"
    assert info.value.args == ("kpis",)
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(AttributeError, match="^kpis$"):
        del s.kpis


def test_missing_name_keeps_the_callers_handled_error_further_down_the_chain():
    s = Store()
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        with pytest.raises(AttributeError) as info:
            s.nothing
    assert isinstance(info.value.__context__, KeyError)
    assert isinstance(info.value.__context__.__context__, RuntimeError)


def test_get_and_set_default():
    s = Store()
    assert s.get("kpis", 5) == 5
    s.set_default("kpis", 5)
    s.set_default("kpis", 6)
    assert s.kpis == 5
    with pytest.raises(TypeError, match="default"):
        s.get("kpis")


def test_parent_chain_reads_shadowing_and_deletes(chain):
    grandparent, parent, child = chain
    assert child.kpis == [1]
    assert child.root == "g"
    child.set_default("kpis", 0)
    assert "kpis" not in child._db
    child.kpis = 2
    assert (child.kpis, parent.kpis) == (2, [1])
    del child.kpis
    assert child.kpis == [1]
    with pytest.raises(AttributeError, match="^kpis$"):
        del child.kpis
    with pytest.raises(AttributeError, match="^nowhere$"):
        child.nowhere


def test_pipeline_name_answers_with_the_store(chain):
    _, parent, child = chain
    parent.set_pipeline(Pipeline("DebiasPipeline1234"))
    assert parent._pipeline_name == "debiaspipeline1234"
    assert parent.debiaspipeline1234 is parent
    assert child.debiaspipeline1234 is parent
    with pytest.raises(AttributeError, match="^DebiasPipeline1234$"):
        parent.DebiasPipeline1234
    parent.debiaspipeline1234 = "value"
    assert parent.debiaspipeline1234 is parent
    assert parent.get("debiaspipeline1234", None) is parent
    del parent.debiaspipeline1234
    assert "debiaspipeline1234" not in parent._db
    parent._pipeline_name = "Direct"
    assert parent.Direct is parent


def test_set_pipeline_failure_keeps_the_old_name():
    s = Store()
    s.set_pipeline(Pipeline("P"))
    with pytest.raises(AttributeError):
        s.set_pipeline(object())
    with pytest.raises(AttributeError):
        s.set_pipeline(Pipeline(3))
    assert s._pipeline_name == "p"


@pytest.mark.parametrize("name", ["get", "set_default", "set_pipeline", "_db", "_parent_store"])
def test_names_of_members_store_values_but_read_the_member(name):
    s = Store()
    setattr(s, name, "shadow")
    assert s._db[name] == "shadow"
    assert getattr(s, name) != "shadow"
    s.set_default(name, "other")
    assert s._db[name] == "shadow"


def test_state_leaves_out_models_and_datasets():
    parent = Store()
    parent.model = "parent model"
    parent.kept = 1
    s = Store(parent)
    for name in ("model", "dataset", "repaired_datasets", "kpis"):
        setattr(s, name, name.upper())
    s.set_pipeline(Pipeline("Pipe"))
    state = s.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_db"] == {"kpis": "KPIS"}
    assert state["_parent_store"] is parent

    restored = pickle.loads(pickle.dumps(s))
    assert restored._db == {"kpis": "KPIS"}
    assert restored.pipe is restored
    assert restored._parent_store._db == {"kept": 1}
    assert restored.get("model", None) is None


def test_shallow_and_deep_copies():
    parent = Store()
    parent.model = "m"
    parent.values = [1]
    s = Store(parent)
    s.dataset = "d"
    s.values = [2]
    shallow = copy.copy(s)
    assert shallow._db == {"values": [2]} and shallow._db is not s._db
    assert shallow.values is s.values
    assert shallow._parent_store is parent
    deep = copy.deepcopy(s)
    assert deep.values == [2] and deep.values is not s.values
    assert deep._parent_store is not parent
    assert deep._parent_store._db == {"values": [1]}


def test_exclusions_are_read_at_every_pickling(monkeypatch):
    monkeypatch.setattr(store_module, "NO_PICKLE_ITEMS", set(store_module.NO_PICKLE_ITEMS))
    assert store_module.NO_PICKLE_ITEMS == {"model", "dataset", "repaired_datasets"}
    s = Store()
    s.thresholds = (0, 1)
    s.kpis = 1
    store_module.NO_PICKLE_ITEMS.add("thresholds")
    assert s.__getstate__()["_db"] == {"kpis": 1}


def test_setstate_takes_every_key_unchanged():
    s = Store.__new__(Store)
    s.__setstate__({"_db": {"a": 1}, "_pipeline_name": None, "_parent_store": None, "extra": 2})
    assert s.a == 1
    assert s.__dict__["extra"] == 2


