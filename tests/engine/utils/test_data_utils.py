"""Column names and column kinds of tabular data."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


def frame_with(labels):
    return pd.DataFrame([list(range(len(labels)))], columns=pd.Index(labels, dtype=object))


@pytest.mark.parametrize(
    "labels, names",
    [
        pytest.param(["x", "y"], ["x", "y"], id="distinct"),
        pytest.param([], [], id="no-columns"),
        pytest.param(["a", "b", "a", "a"], ["a_0", "b", "a_1", "a_2"], id="repeats"),
        pytest.param([0, 1], ["0", "1"], id="integers-as-text"),
        pytest.param([("a", 1), ("b", 2)], ["('a', 1)", "('b', 2)"], id="tuples"),
        # Labels that only print alike, and suffixes that meet a real label, still give
        # distinct names: the later column takes the next free suffix.
        pytest.param([1, "1"], ["1", "1_1"], id="int-and-text"),
        pytest.param(["a", "a", "a_1"], ["a_0", "a_1", "a_1_1"], id="suffix-meets-label"),
        pytest.param([1, "1", "1_1"], ["1", "1_2", "1_1"], id="free-suffix-skips-labels"),
    ],
)
def test_unique_names(labels, names):
    df = frame_with(labels)
    before = list(df.columns)
    result = unique_cols_for_dataframe(df)
    assert result == names
    assert len(set(result)) == len(result)
    assert list(df.columns) == before


def test_numeric_and_categorical_columns_of_a_frame():
    rows = 1001
    df = pd.DataFrame(
        {
            "const": np.zeros(rows, dtype="int64"),
            "i64": np.arange(rows, dtype="int64"),
            "f32": np.arange(rows, dtype="float32"),
            "u8": (np.arange(rows) % 250).astype("uint8"),
            "text": [f"t{i}" for i in range(rows)],
        }
    )
    categorical, numeric = guess_num_cat_col(df)
    assert categorical == ["const"]
    assert sorted(numeric) == ["f32", "i64"]
    # 1,000 rows never make a column categorical (1/1000 is not below the share).
    categorical, numeric = guess_num_cat_col(df.iloc[:1000])
    assert categorical == [] and sorted(numeric) == ["const", "f32", "i64"]


def test_frames_without_rows_have_no_categorical_column():
    df = pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype=object)})
    assert guess_num_cat_col(df) == ([], ["a"])
    assert guess_num_cat_col(pd.DataFrame()) == ([], [])
    assert guess_num_cat_col(np.zeros((0, 2)), ["p", "q"]) == ([], ["p", "q"])


def test_arrays_and_other_data():
    array = np.stack([np.zeros(2000, dtype="int64"), np.arange(2000, dtype="int64")], axis=1)
    assert guess_num_cat_col(array, ["p", "q"]) == (["p"], ["q"])
    assert guess_num_cat_col(np.array([["a", "b"], ["c", "d"]]), ["p", "q"])[1] == []
    with pytest.raises(ValueError, match="^No name columns specified.$"):
        guess_num_cat_col(array)
    with pytest.raises(IndexError):
        guess_num_cat_col(np.zeros(3), ["p"])
    for other in (None, [1, 2], pd.Series([1, 2])):
        assert guess_num_cat_col(other, ["ignored"]) == ([], [])
