"""The mixed-data-type family: registry template, own dispatch, the nine column checks."""

import math
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics.mixed_datatypes as package
import tamrix_helmsy.core.metrics.mixed_datatypes.metrics as family
from tamrix_helmsy.core.metrics.mixed_datatypes import (MIXED_DATATYPES_METRICS_REGISTRY,
                                                        MixedDatatypesMetric,
                                                        count_date_string_formats,
                                                        get_proxy_metric_handler,
                                                        mixed_datatypes_metric,
                                                        proportion_of_invalid_dates,
                                                        proxy_mixed_datatypes_metric,
                                                        register_mixed_datatypes_metric,
                                                        reset_metric_registry)

HANDLERS = getattr(family, "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY")
NAMES = ["proportion_of_invalid_dates", "count_date_string_formats",
         "check_mixed_numbers_characters", "check_mixed_capitalisation",
         "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
         "check_unique_integers", "check_unique_emails"]
U = "a8098c1a-f86e-11da-bd1a-00112444be1e"  # version digit 1


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(MIXED_DATATYPES_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    formats = list(family.DATE_FORMATS)
    yield
    MIXED_DATATYPES_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)
    family.DATE_FORMATS[:] = formats


def check(name):
    return getattr(family, name)


def test_surface_registry_and_reset_keeps_the_builtins():
    assert package.__all__ == [
        "MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric",
        "proxy_mixed_datatypes_metric", "get_proxy_metric_handler", "with_handler",
        "register_mixed_datatypes_metric", "mixed_datatypes_metric", "reset_metric_registry",
        "proportion_of_invalid_dates", "count_date_string_formats"]
    assert [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY] == NAMES
    assert all(f is check(n) for f, n in zip(MIXED_DATATYPES_METRICS_REGISTRY, NAMES))
    assert getattr(family, "__final_metric_counts") == {"MIXED_DATATYPES_METRICS": 9}
    record = check("check_valid_uuid")(pd.Series([U]))
    assert record == MixedDatatypesMetric(name="check_valid_uuid", value=1)
    assert type(record.value) is int
    with pytest.raises(AttributeError):
        record.value = 0

    def own(dataset=None):
        return 7

    wrapped = mixed_datatypes_metric(own)
    mixed_datatypes_metric(own)
    assert register_mixed_datatypes_metric(wrapped) is wrapped
    assert [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY] == NAMES + ["own", "own"]
    # A reset removes what was added later and keeps the built-in checks, however often.
    reset_metric_registry()
    reset_metric_registry()
    assert [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY] == NAMES


class Column(pd.Series):
    pass


def test_dispatch_by_the_dataset_keyword_only():
    seen = []

    @proxy_mixed_datatypes_metric("check_valid_uuid", pd.Series)
    def handler(**kwargs):
        seen.append(kwargs)
        return 0.5

    assert handler.__name__ == "handler"
    column = pd.Series(["not a uuid"])
    assert check("check_valid_uuid")(dataset=column).value == 0.5
    assert list(seen[0]) == ["dataset"] and seen[0]["dataset"] is column
    # Positional data is never looked at; a subclass does not match.
    assert check("check_valid_uuid")(column).value == 0
    assert check("check_valid_uuid")(dataset=Column(["x"])).value == 0
    # The date-format count looks up "count_date_formats", not its own name.
    proxy_mixed_datatypes_metric("count_date_string_formats", pd.Series)(lambda **kw: 99)
    assert count_date_string_formats(dataset=pd.Series(["2021-03-04"])).value == 1
    proxy_mixed_datatypes_metric("count_date_formats", pd.Series)(lambda **kw: 98)
    record = count_date_string_formats(dataset=pd.Series(["2021-03-04"]))
    assert record == MixedDatatypesMetric(name="count_date_string_formats", value=98)
    # A handler for the type of None serves positional calls, with the keywords only.
    proxy_mixed_datatypes_metric("check_unique_emails", type(None))(lambda **kw: len(kw))
    assert check("check_unique_emails")(pd.Series(["x"])).value == 0
    assert get_proxy_metric_handler("nothing", pd.Series) is None
    assert get_proxy_metric_handler("check_valid_uuid", pd.DataFrame) is None


@pytest.mark.parametrize("name, values, expected", [
    ("check_valid_uuid", [U, "{" + U.replace("-", "").upper() + "}", "urn:uuid:" + U], 1),
    ("check_valid_uuid", [U, None], 0),
    ("check_valid_uuid", [U, 5], 0),
    ("check_valid_uuid", [U, "a8098c1a"], 0),
    ("check_valid_uuid", [], 1),
    ("check_utf_8_encoding", ["plain", "café", "日本語"], 1),
    ("check_utf_8_encoding", ["plain", 3], 0),
    ("check_utf_8_encoding", ["plain", None], 0),
    ("check_utf_8_encoding", ["bad \ud800"], 0),
    ("check_unique_integers", [1, 2, 3], 1),
    ("check_unique_integers", ["1", " 2 ", "1e3"], 1),
    ("check_unique_integers", [1, 2.0, "3"], 1),
    ("check_unique_integers", [1, "1"], 1),
    ("check_unique_integers", [1, 1.0], 0),
    ("check_unique_integers", [1, 1.5], 0),
    ("check_unique_integers", [1, None], 0),
    ("check_unique_integers", [True, False], 1),
    ("check_unique_integers", ["7.5"], 0),
    ("check_unique_emails", ["ab@cd.ef", "gh@ij.kl"], 1),
    ("check_unique_emails", ["ab@cd.ef", "ab@cd.ef"], 0),
    ("check_unique_emails", ["ab@cdef"], 0),
    ("check_unique_emails", ["ab@cd.ef.gh.ij"], 1),
    ("check_unique_emails", ["Ab@cd.ef", "ab@cd.ef"], 1),
    ("check_unique_emails", ["ab@cd.ef\n"], 1),
    ("check_unique_emails", ["ab@cd.ef", None], 0),
    ("check_unique_emails", ["ab@cd.ef", 5], 0),
    ("check_mixed_capitalisation", ["ABC", "DEF"], 0),
    ("check_mixed_capitalisation", ["abc", "def"], 0),
    ("check_mixed_capitalisation", ["ABC", "def"], 1),
    ("check_mixed_capitalisation", ["Abc"], 1),
    ("check_mixed_capitalisation", ["123"], 1),
    ("check_mixed_capitalisation", ["ABC", None], 0),
    ("check_mixed_capitalisation", ["ABC", 5, "DEF"], 0),
    ("check_mixed_capitalisation", [], 0),
    ("check_mixed_numbers_characters", ["1", "2", "a", "b"], 0.5),
    ("check_mixed_numbers_characters", [1, 2, None, 4], 0.25),
    ("check_mixed_numbers_characters", [], 0),
    ("different_separators_count", ["a-b", "c_d", "e f"], 3),
    ("different_separators_count", ["a--b"] + ["ab"] * 19, 0),
    ("different_separators_count", ["a-b", "c-d"] + ["ab"] * 18, 1),
    ("different_separators_count", ["café", "thé"] + ["ab"] * 18, 1),
    ("different_separators_count", ["a-b", None, 5, "c-d"], 1),
    ("different_separators_count", [], 0),
], ids=lambda v: v if isinstance(v, str) else None)
def test_content_checks(name, values, expected):
    result = check(name)(pd.Series(values, dtype=object)).value
    assert result == pytest.approx(expected) and type(result) is type(expected)


@pytest.mark.parametrize("values, expected", [
    (["2021-03-04", "2021-03-05"], 1),
    (["2021-03-04", "04/03/2021", None], 3),
    (["2021-03-04", "hello"], 2),
    (["01/02/2021", "02/01/2021"], 1),
    (["01/13/2021", "13/01/2021"], 2),
    (["04/03/21", "20210304", "March 04, 2021", "04 Mar 2021", "2021.03.04", "04-03-2021"], 6),
    (["2021-03-04", 5, pd.Timestamp("2021-01-01"), np.nan], 3),
    ([], 0),
], ids=["one-layout", "two-and-missing", "unreadable", "day-first", "month-first",
        "other-layouts", "not-text", "empty"])
def test_count_date_string_formats(values, expected):
    assert count_date_string_formats(pd.Series(values, dtype=object)).value == expected


def test_date_layouts_are_read_at_each_call():
    column = pd.Series(["2021/03/04", "2021/03/05"])
    assert count_date_string_formats(column).value == 1  # both "NaT"
    family.DATE_FORMATS.append("%Y/%m/%d")
    assert count_date_string_formats(column).value == 1
    assert count_date_string_formats(pd.Series(["2021/03/04", "x"])).value == 2


def test_proportion_of_invalid_dates_silences_user_warnings_only_inside():
    assert proportion_of_invalid_dates(pd.Series(["2021-03-04", "hello"])).value == 0.5
    assert proportion_of_invalid_dates(
        pd.Series(["2021-03-04", "04/03/2021", None])).value == pytest.approx(1 / 3)
    assert math.isnan(proportion_of_invalid_dates(pd.Series([], dtype=object)).value)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        proportion_of_invalid_dates(pd.Series(["2021-03-04"]))
        warnings.warn("after", UserWarning)
    assert [str(w.message) for w in caught] == ["after"]


@pytest.mark.parametrize("column", [
    pd.Series([1.5, 2.0, np.nan]), pd.Series([1, 2, 3]), pd.Series([True, False]),
    pd.Series(pd.to_datetime(["2021-01-01", None])),
    pd.Series(["ab-c", None, "DEF", 4.5], dtype=object),
    pd.Series(["a-b", None], dtype="string"), pd.Series(["a", "b"], dtype="category"),
], ids=["float", "int", "bool", "datetime", "text-with-gaps", "string", "category"])
def test_every_check_measures_any_column(column):
    values = {f.__name__: f(column).value for f in MIXED_DATATYPES_METRICS_REGISTRY}
    assert list(values) == NAMES


@pytest.mark.parametrize("column, expected", [
    (pd.Series([1.5, 2.0, np.nan]), dict(count_date_string_formats=2, check_mixed_capitalisation=0,
                                         different_separators_count=0, check_utf_8_encoding=0,
                                         check_valid_uuid=0, check_unique_integers=0,
                                         check_unique_emails=0)),
    (pd.Series([3, 1, 2]), dict(count_date_string_formats=1, check_unique_integers=1,
                                check_utf_8_encoding=0, check_mixed_numbers_characters=0.0)),
    (pd.Series([3.0, 1.0, 3.0]), dict(check_unique_integers=0)),
    (pd.Series([3.0, 1.0, np.inf]), dict(check_unique_integers=0)),
], ids=["float-with-gap", "int", "float-repeat", "float-inf"])
def test_numeric_columns_answer_like_their_entries(column, expected):
    for name, value in expected.items():
        assert check(name)(column).value == value, name
        # The same entries in an object column give the same answer.
        assert check(name)(column.astype(object)).value == value, name


def test_none_dataset():
    assert check("check_mixed_numbers_characters")().value == 0
    assert check("different_separators_count")().value == 0
    for name in ("check_valid_uuid", "check_unique_emails", "count_date_string_formats"):
        with pytest.raises(AttributeError):
            check(name)()
