"""The frame checks of a dataset comparison, and the comparison of two data frames."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.pipelines.data_issues_pipeline import core, utils


def test_column_sets_are_sorted_differences():
    base = pd.DataFrame(columns=["b", "a", "c"])
    comparison = pd.DataFrame(columns=["c", "d"])
    assert utils.missing_features(base, comparison) == ["a", "b"]
    assert utils.unknown_features(base, comparison) == ["d"]
    assert utils.missing_features(base, base[["c", "a", "b"]]) == []


@pytest.mark.parametrize(
    "base, comparison, missing, unrecognized",
    [
        (["A", "A", "B", "C"], ["B", "D", "B"], ["A", "C"], ["D"]),
        # Text beside a missing value: a missing value is no category, and nothing fails.
        (["x", None, "y", np.nan], ["y", None, "z"], ["x"], ["z"]),
        ([1, 2, 2, 3], [2.0, 3.0, 4.0], [1], [4.0]),
    ],
    ids=["text", "text-with-missing", "numbers-by-value"],
)
def test_category_checks(base, comparison, missing, unrecognized):
    a = pd.DataFrame({"f": base})
    b = pd.DataFrame({"f": comparison})
    assert utils.categorical_feature_missing(a, b, "f") == missing
    assert utils.categorical_feature_unrecognized(a, b, "f") == unrecognized


@pytest.mark.parametrize(
    "base, comparison, below, above",
    [
        ([1.0, 2.0], [1.0, 2.0], None, None),
        ([1.0, 2.0], [0.5, 3.0], 0.5, 3.0),
        ([0.0, 2.0], [np.nan, np.nan], None, None),
        ([1.0, 5.0], [0.0, 1.0], 0.0, None),  # a finding of 0 is a finding
    ],
    ids=["equal", "both", "all-missing", "zero"],
)
def test_range_checks(base, comparison, below, above):
    a = pd.DataFrame({"f": base})
    b = pd.DataFrame({"f": comparison})
    assert utils.continuous_feature_below_base_min(a, b, "f") == below
    assert utils.continuous_feature_above_base_max(a, b, "f") == above


def test_identical_values():
    a = pd.DataFrame({"f": [1.0, 2.0], "g": [1.0, np.nan]})
    assert utils.identical_values(a, a.copy(), "f")
    assert not utils.identical_values(a, a.copy(), "g")  # NaN equals nothing
    assert not utils.identical_values(a, a.iloc[:1], "f")
    assert not utils.identical_values(a, a[["g"]], "f")
    assert utils.identical_values(a.iloc[:0], a.iloc[:0], "f")
    with pytest.raises(KeyError):
        utils.categorical_feature_missing(a, a[["g"]], "f")


def test_data_issues_of_frames_in_order():
    base = pd.DataFrame({"a": [1.0, 2.0, 3.0], "cat": ["A", "B", "C"], "gone": [0, 0, 0]})
    comparison = pd.DataFrame({"a": [0.5, 2.0, 9.0], "cat": ["B", "D", "B"], "new": [1, 1, 1]})
    issues = core.get_data_issues(base, comparison, categorical_features=["cat"],
                                  continuous_features=["a"])
    assert [(i.name, i.feature, i.value) for i in issues] == [
        ("Missing feature", None, "gone"),
        ("Unrecognized feature", None, "new"),
        ("Min value below base", "a", 0.5),
        ("Max value above base", "a", 9.0),
        ("Missing Value", "cat", "A"),
        ("Missing Value", "cat", "C"),
        ("Unrecognized Value", "cat", "D"),
    ]
    assert {i.segment for i in issues} == {"all"}
    # One list alone: the other kind has no features (and nothing fails).
    only = core.get_data_issues(base, comparison, categorical_features=["cat"],
                                search_for_missing_features=False,
                                search_for_unknown_features=False)
    assert [i.name for i in only] == ["Missing Value", "Missing Value", "Unrecognized Value"]
    # An empty filter switches its check off.
    filtered = core.get_data_issues(base, comparison, categorical_features=["cat"],
                                    continuous_features=["a"], range_feature_filter=[])
    assert not any(i.name.endswith("base") for i in filtered)
