"""The engine's JSON columns are written as strict JSON by the shared column writer."""

import dataclasses
import json

import numpy as np
import pytest

from tamrix_helmsy.engine.db.serializer import json_serializer


@dataclasses.dataclass
class Point:
    x: float


@pytest.mark.parametrize(
    "value, text",
    [
        ([1, 2, float("nan"), float("-inf"), float("inf")], '[1, 2, "nan", "-inf", "inf"]'),
        ({1: "a", 2: (np.float64("nan"), np.int64(5))}, '{"1": "a", "2": ["nan", 5]}'),
        (Point(0.5), '{"x": 0.5}'),
        ("\u00e9", '"\\u00e9"'),
    ],
    ids=["non-finite", "numpy-and-tuples", "dataclass", "non-ascii"],
)
def test_strict_json(value, text):
    assert json_serializer(value) == text
    json.loads(text, parse_constant=lambda name: pytest.fail(name))


def test_non_finite_values_it_cannot_name_are_refused():
    with pytest.raises(ValueError):
        json_serializer([np.float32("nan")])
