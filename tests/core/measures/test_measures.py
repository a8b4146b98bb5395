"""Correlation measures: values, too little data, and the registry."""

import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.measures import measures as m


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(m.CORRELATION_MEASURES)
    yield
    m.CORRELATION_MEASURES[:] = saved


@pytest.mark.parametrize("measure, x, y, value", [
    ("cramersv", list("aabb"), list("uuvv"), 1.0),
    ("cramersv", list("aabb"), list("uvuv"), 0.0),
    ("cramersv", list("aaabbb"), list("uuvvww"), math.sqrt(2 / 3)),
    ("rankbiserial", list("aabb"), [1, 2, 3, 4], -1.0),
    ("rankbiserial", list("bbaa"), [3, 4, 1, 2], 1.0),
    ("rankbiserial", list("abcabc"), [1, 5, 3, 2, 6, 4], -1.0),
    ("epsilonSquare", list("aabb"), [1, 2, 3, 4], 0.8),
    ("pearsons", [1, 2, 3, 4], [2, 4, 6, 8.5], np.corrcoef([1, 2, 3, 4], [2, 4, 6, 8.5])[0, 1]),
    ("pointbiserial", [0, 0, 1, 1], [1, 2, 3, 5], np.corrcoef([0, 0, 1, 1], [1, 2, 3, 5])[0, 1]),
    ("spearmans", [1, 2, 3, 4], [1, 3, 2, 4], 0.8),
], ids=lambda v: v if isinstance(v, str) else None)
def test_values(measure, x, y, value):
    result = getattr(m, measure)(x, y)
    assert result.name == measure and result.value == pytest.approx(value)


@pytest.mark.parametrize("measure, x, y", [
    ("pearsons", [1], [2]), ("pointbiserial", [1, 2], [3]),
    ("cramersv", ["a", "a"], ["u", "v"]), ("cramersv", ["a", "b"], ["u", "u"]),
    ("cramersv", ["a"], ["u"]),
    ("rankbiserial", ["a", "a"], [1, 2]), ("rankbiserial", ["a"], [1]),
    ("epsilonSquare", ["a", "a"], [1, 2]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_too_little_data_is_nan(measure, x, y):
    assert math.isnan(getattr(m, measure)(x, y).value)


def test_registry_and_decorator():
    assert [f.__name__ for f in m.CORRELATION_MEASURES] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    table = pd.DataFrame([[2, 0], [0, 2]])
    assert m.association(table) == 1.0

    def overlap(x, y):
        return len(set(x) & set(y))

    entry = m.correlation_measure(overlap)
    again = m.correlation_measure(overlap)
    assert entry is not again and m.CORRELATION_MEASURES[-2:] == [entry, again]
    assert entry([1, 2], [2, 3]) == m.Measure("overlap", 1)
    assert m.Measure.__module__ == "tamrix_helmsy.core.measures.measures"
