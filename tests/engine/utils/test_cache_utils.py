"""The bounded least-recently-used cache."""

import collections.abc

import pytest

from tamrix_helmsy.engine.utils.cache_utils import LRUCache


def test_a_full_cache_drops_the_least_recently_used_key():
    cache = LRUCache(maxlen=2)
    cache["a"] = 1
    cache["b"] = 2
    assert cache["a"] == 1
    cache["c"] = 3
    assert list(cache) == ["a", "c"] and len(cache) == 2


@pytest.mark.parametrize(
    "touch",
    [
        pytest.param(lambda c: c["a"], id="lookup"),
        pytest.param(lambda c: c.get("a"), id="get"),
        pytest.param(lambda c: "a" in c, id="membership"),
        pytest.param(lambda c: c.peek("a"), id="peek"),
        pytest.param(lambda c: c.__setitem__("a", 10), id="store"),
    ],
)
def test_every_use_refreshes_the_key(touch):
    cache = LRUCache(maxlen=3, items={"a": 1, "b": 2, "c": 3})
    touch(cache)
    cache["d"] = 4
    assert list(cache) == ["c", "a", "d"]


def test_misses_change_nothing_and_deletes_remove():
    cache = LRUCache(maxlen=2, items={"a": 1, "b": 2})
    assert cache.get("x") is None and cache.get("x", 5) == 5 and "x" not in cache
    with pytest.raises(KeyError):
        cache["x"]
    with pytest.raises(KeyError):
        cache.peek("x")
    with pytest.raises(KeyError):
        del cache["x"]
    assert list(cache) == ["a", "b"]
    del cache["a"]
    assert list(cache) == ["b"]
    cache.clear()
    assert len(cache) == 0 and cache.maxlen == 2


def test_construction_checks_and_mapping_protocol():
    with pytest.raises(ValueError, match="^maxlen must be at least 1.$"):
        LRUCache(maxlen=0)
    with pytest.raises(ValueError, match="^items must not exceed maxlen.$"):
        LRUCache(maxlen=1, items={"a": 1, "b": 2})
    cache = LRUCache()
    assert cache.maxlen == 32 and isinstance(cache, collections.abc.MutableMapping)
    for i in range(33):
        cache[f"f{i}"] = i
    assert len(cache) == 32 and "f0" not in cache
    assert LRUCache[str, int] is not None  # generic over key and value types


def test_changing_the_cache_while_iterating_fails():
    cache = LRUCache(maxlen=3, items={"a": 1, "b": 2})
    with pytest.raises(RuntimeError, match="mutated during iteration"):
        for key in cache:
            cache["z"] = 0
