import dataclasses
import datetime
import json
import math
from collections import OrderedDict, namedtuple

import numpy as np
import pytest

from tamrix_helmsy.core.db.serializer import json_serializer, substitute_named_floats

nan = float("nan")
inf = float("inf")


@dataclasses.dataclass
class Scored:
    name: str
    score: object


Pair = namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "value, text",
    [
        ({"results": [1, nan, nan, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ([1, 2, 3, [nan, nan, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ([1, 2, 3, nan, -inf, inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ((1, 2, 3, nan), '[1, 2, 3, "nan"]'),
        (Pair(nan, 1), '["nan", 1]'),
        ({1: "a", 2: nan, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        (OrderedDict([("z", 1), ("a", -inf)]), '{"z": 1, "a": "-inf"}'),
        (nan, '"nan"'),
        (np.float64("nan"), '"nan"'),
        (-nan, '"nan"'),
        (np.float32(0.1), "0.10000000149011612"),
        (np.float64(0.1), "0.1"),
        (np.int64(7), "7"),
        (np.uint64(2**64 - 1), str(2**64 - 1)),
        (Scored("a", 0.5), '{"name": "a", "score": 0.5}'),
        (Scored("a", np.int64(3)), '{"name": "a", "score": 3}'),
        ({"k": [Scored("b", 1)]}, '{"k": [{"name": "b", "score": 1}]}'),
        ([None, True, "nan"], '[null, true, "nan"]'),
        ("é\n", '"\\u00e9\\n"'),
        ([2.0, 1e16, 0.0001, 0.00001], "[2.0, 1e+16, 0.0001, 1e-05]"),
    ],
)
def test_values_are_written_as_strict_json(value, text):
    assert json_serializer(value) == text
    json.loads(text, parse_constant=lambda c: pytest.fail(f"non-strict token {c}"))


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),
        (Scored("a", inf), ValueError),
        (np.bool_(True), TypeError),
        ({1, 2}, TypeError),
        (datetime.date(2024, 1, 1), TypeError),
    ],
    ids=["float32-nan", "inf-in-dataclass", "numpy-bool", "set", "date"],
)
def test_unstorable_values_are_refused(value, error):
    with pytest.raises(error):
        json_serializer(value)


@pytest.mark.parametrize(
    "value, text",
    [
        ({np.int64(3): 1, np.uint8(4): 2}, '{"3": 1, "4": 2}'),
        ({("a", 1): [1, 2], ("a", "b"): 3}, '{"(\'a\', 1)": [1, 2], "(\'a\', \'b\')": 3}'),
        ({nan: 1, -inf: 2, 1.5: 3}, '{"nan": 1, "-inf": 2, "1.5": 3}'),
        ({True: 1, None: 2, 7: 3, "t": 4}, '{"true": 1, "null": 2, "7": 3, "t": 4}'),
    ],
    ids=["numpy-integers", "tuples", "floats", "json-keys-as-before"],
)
def test_keys_that_are_not_text_are_written_as_their_text(value, text):
    # Column labels of ordinary frames (integers of NumPy, tuples under a MultiIndex) end up
    # as keys of stored summaries and configurations.
    assert json_serializer(value) == text


def test_the_callers_value_is_left_unchanged():
    value = {"a": (1, nan), "b": [inf]}
    copy = substitute_named_floats(value)
    assert copy == {"a": [1, "nan"], "b": ["inf"]}
    assert isinstance(value["a"], tuple) and math.isnan(value["a"][1])
    assert math.isinf(value["b"][0])


@pytest.mark.parametrize("kind", ["list", "dict", "dataclass"])
def test_values_that_contain_themselves_fail_cleanly(kind):
    if kind == "list":
        value = [1]
        value.append(value)
    elif kind == "dict":
        value = {}
        value["self"] = value
    else:
        value = Scored("loop", None)
        value.score = value
    with pytest.raises(ValueError, match="[Cc]ircular"):
        json_serializer(value)


def test_very_deep_values_raise_instead_of_crashing():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        json_serializer(value)
