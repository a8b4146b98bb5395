"""The bounded least-recently-used cache and the feature-role helpers."""


import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.utils import Cache, ensure_mutual_exclusion, str_index


def test_eviction_order():
    c = Cache(2)
    c["a"], c["b"] = 1, 2
    assert c["a"] == 1
    c["c"] = 3
    assert list(c) == ["a", "c"] and "b" not in c
    c["a"] = 10  # existing key: nothing evicted, becomes most recent
    assert list(c) == ["c", "a"] and c.maxlen == 2


def test_loading_and_capacity_one():
    c = Cache(items=[(i, i) for i in range(40)])
    assert list(c) == list(range(8, 40))
    assert len(Cache(items=None)) == 0 and len(Cache(items=[])) == 0
    one = Cache(1)
    one["x"], one["y"] = 1, 2
    assert list(one) == ["y"]


def test_membership_reorders_and_misses_do_not():
    c = Cache(3, items=[("a", 1), ("b", 2), ("c", 3)])
    assert "a" in c and list(c) == ["b", "c", "a"]
    with pytest.raises(KeyError):
        c["zz"]
    assert "zz" not in c and list(c) == ["b", "c", "a"]
    del c["b"]
    c["b"] = 5
    assert list(c) == ["c", "a", "b"]


def test_views_iterate_without_reordering():
    c = Cache(4, items=[("a", 1), ("b", 2), ("c", 3)])
    assert list(c.items()) == [("a", 1), ("b", 2), ("c", 3)]
    assert list(c.values()) == [1, 2, 3]
    assert list(c) == ["a", "b", "c"]
    assert c == {"a": 1, "b": 2, "c": 3}


@pytest.mark.parametrize("bad", [0, -1], ids=["zero", "negative"])
def test_capacity_below_one_refused(bad):
    with pytest.raises(ValueError):
        Cache(bad)


def test_ensure_mutual_exclusion():
    ids, dates = ["a", "b", "a"], ["b", "c"]
    ensure_mutual_exclusion(["a", "b"], [ids, dates])
    assert ids == ["a"] and dates == ["c"]
    with pytest.raises(AttributeError):
        ensure_mutual_exclusion(["x"], [("x",)])


def test_str_index():
    iv = pd.Interval(1.0, 4.0)
    assert str_index(iv, True) == "2" and str_index(iv, False) == "1.0"
    assert str_index(pd.Interval(0.123, 1.0), False) == "0.12"
    assert str_index("k", False) == "k"


