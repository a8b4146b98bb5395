"""Predicates telling identifier and date collections apart."""

import datetime
import uuid

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.utils import feature_types_identifiers as fti

SHA256 = "ab" * 32
SHA512 = "cd" * 64
U = uuid.UUID("12345678-1234-5678-1234-567812345678")


@pytest.mark.parametrize(
    "predicate, values, expected",
    [
        ("is_integer_id", [], False),
        ("is_integer_id", [1, 2, 2], False),
        ("is_integer_id", [1, True], False),
        ("is_integer_id", [True, False], True),
        ("is_integer_id", [1, 2.0], False),
        ("is_integer_id", pd.Series([5, 5], dtype="int64").iloc[:1], True),
        ("is_integer_id", np.array([1, 2], dtype="int8"), False),
        ("is_integer_id", pd.Series([1, 2], dtype="int8"), True),
        ("is_uuid", [str(U), str(U)], False),
        ("is_uuid", [str(U), "{%s}" % uuid.uuid4(), uuid.uuid4().hex.upper()], True),
        ("is_uuid", [U, str(uuid.uuid4())], True),
        ("is_uuid", ["0" * 31], False),
        ("is_uuid", [str(U), 7], False),
        ("is_sha_256", [SHA256], True),
        ("is_sha_512", [SHA256], False),
        ("is_sha_512", [SHA512], True),
        ("is_sha_256", [SHA512], False),
        ("is_sha_256", [SHA256.upper()], False),
        ("is_sha_256", [SHA256 + " and more"], False),
        ("is_sha_256", [SHA256, 64], False),
        ("is_id", [10, 20], True),
        ("is_id", [SHA256, "ef" * 32], True),
        ("is_id", [1.5, 2.5], False),
        ("is_id", [], False),
        ("is_datetime", [], False),
        ("is_datetime", ["2021-03-04", "March 4, 2021", "2021-03-04"], True),
        ("is_datetime", ["2021-03-04", datetime.date(2021, 3, 4)], False),
        ("is_datetime", ["2021-03-04", 5], False),
        ("is_datetime", ["not a date"], False),
        ("is_datetime", np.array(["2021-01-01"], dtype="datetime64[D]"), True),
        ("is_datetime", np.array([1, 2]), False),
        ("is_datetime", np.array(["a", "b"], dtype=object), False),
        ("is_datetime", pd.Series(["x", None, 3]), False),
        ("is_datetime", pd.Series(["2021-01-01", "2022-05-06"], dtype=object), True),
        ("is_datetime", pd.Series([datetime.date(2021, 1, 1)], dtype=object), True),
        ("is_datetime", pd.Series(pd.to_datetime(["2021-01-01"]).tz_localize("UTC")), True),
    ],
    ids=lambda v: None,
)
def test_predicates(predicate, values, expected):
    assert getattr(fti, predicate)(values) is expected


def test_pattern_match_needs_no_unique_or_non_empty_values():
    import re

    assert fti._pattern_match([], re.compile("[0-9a-f]{64}")) is True
    assert fti._pattern_match([SHA256, SHA256], re.compile("[0-9a-f]{64}")) is True


@pytest.mark.parametrize(
    "values, error",
    [((v for v in [1]), TypeError), ([[1], [2]], TypeError)],
    ids=["no-length", "unhashable"],
)
def test_collections_the_checks_cannot_take(values, error):
    with pytest.raises(error):
        fti.is_integer_id(values)


def test_decorators_guard_before_calling():
    calls = []

    def probe(iterable):
        calls.append(iterable)
        return "called"

    assert fti.check_collection_not_null(probe)([]) is False
    assert fti.check_all_elements_unique(probe)([1, 1]) is False
    assert fti.check_all_elements_unique(probe)([1, 2]) == "called"
    assert calls == [[1, 2]]
    assert fti.is_sha_256.__name__ == "is_sha_256"
