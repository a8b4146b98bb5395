"""Frame fingerprints against a direct implementation of the row rule, and the JSON encoder."""

import hashlib
import json

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.utils import PdEncoder, hash_columns, hash_pandas_df

MASK = (1 << 128) - 1


def row_hash(row):
    text = "|".join(str(v) for v in row.to_list())
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def direct(df):
    if len(df) == 0:
        return 0
    return int(sum(df.apply(row_hash, axis=1).tolist())) & MASK


TRICKY_FLOATS = [0.1, 0.3, 1 / 3, 2.0, 1e15, 1e16, 9999999999999998.0, 12345678901234567.0,
                 1e22, 1e-4, 1e-5, 1.5e-7, 5e-324, 1e-300, 1.7976931348623157e308, -0.0, 0.0,
                 float("nan"), float("inf"), float("-inf"), 123456789.123, 2.0 ** 53, -2.5e-5,
                 0.000123, 1e100, 4.35, 100.0, 1234567890123456.7]


def test_float_texts_equal_the_interpreters():
    df = pd.DataFrame({"v": TRICKY_FLOATS})
    for i, value in enumerate(TRICKY_FLOATS):
        expected = int(hashlib.md5(str(value).encode()).hexdigest(), 16)
        assert hash_pandas_df(df.iloc[[i]]) == expected, str(value)
    rng = np.random.default_rng(7)
    many = np.concatenate([rng.standard_normal(2000) * 10.0 ** rng.integers(-30, 30, 2000),
                           rng.integers(-10**6, 10**6, 500) / 8.0])
    frame = pd.DataFrame({"v": many})
    assert hash_pandas_df(frame) == direct(frame)


FRAMES = {
    "ints_only": pd.DataFrame({"a": [1, 2, 3], "b": np.array([4, 5, -6], dtype="int32")}),
    "int_and_float": pd.DataFrame({"a": [1, 2, 3], "b": [0.5, np.nan, 2.0]}),
    "float32": pd.DataFrame({"a": np.array([0.1, 1.5, 3e-8], dtype="float32")}),
    "float16_int8": pd.DataFrame({"a": np.array([0.1, 2.5, 7], dtype="float16"),
                                  "b": np.array([1, -2, 3], dtype="int8")}),
    "uint64_big": pd.DataFrame({"a": np.array([2**64 - 1, 0, 5], dtype="uint64")}),
    "uint64_int64": pd.DataFrame({"a": np.array([2**63 + 11, 0, 5], dtype="uint64"), "b": [1, 2, 3]}),
    "bool_only": pd.DataFrame({"a": [True, False, True]}),
    "bool_and_int": pd.DataFrame({"a": [True, False, True], "b": [1, 2, 3]}),
    "text_and_numbers": pd.DataFrame({"s": ["x", "é ü", "a|b"], "i": [1, 2, 3], "f": [1.0, 2.5, -0.0],
                                      "b": [True, False, True]}),
    "object_mixed": pd.DataFrame({"o": ["x", None, 3], "p": [np.nan, 1.5, "y"], "q": [(1, 2), {"k": 1}, b"z"]}),
    "datetime": pd.DataFrame({"d": pd.to_datetime(["2020-01-01 00:00:00", "2021-06-01 12:30:00", None]), "i": [1, 2, 3]}),
    "category": pd.DataFrame({"c": pd.Categorical(["a", "b", "a"]), "i": [1, 2, 3]}),
    "string_dtype": pd.DataFrame({"s": pd.array(["a", None, "c"], dtype="string")}),
    "nullable_int": pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64")}),
    "no_columns": pd.DataFrame(index=range(3)),
    "duplicate_rows": pd.DataFrame({"a": [1, 1, 1], "s": ["q", "q", "q"]}),
    "text_only": pd.DataFrame({"a": ["p", "q", ""], "b": ["", "r", "s"]}),
    "dates_and_text": pd.DataFrame({"d": pd.to_datetime(["2024-01-01", None, "2024-03-05 01:02:03.500"], format="ISO8601"),
                                    "ns": pd.to_datetime([1, 10**9 + 7, 0]), "s": ["a", "b", "c"],
                                    "f": [0.5, 1.0, np.nan]}),
    "zoned_dates_and_spans": pd.DataFrame({"z": pd.date_range("2024-01-01", periods=3, tz="UTC"),
                                           "t": pd.to_timedelta([1, 2, None], unit="h"),
                                           "s": ["x", "y", "z"]}),
    "dates_only": pd.DataFrame({"d": pd.to_datetime(["2024-01-01", None, "2024-03-05"])}),
    "tricky_dates": pd.DataFrame({"d": pd.to_datetime(
        [0, -1, 1, 999, 1000, 1_000_000, -1_500_000_001, 86_399_999_999_999, 951_782_400 * 10**9,
         -5_364_662_400 * 10**9 - 7, 7_258_118_400 * 10**9 + 123_456_000,
         pd.Timestamp.min.value, pd.Timestamp.max.value, None]), "s": ["x"] * 14}),
    "nullable_ints_and_floats": pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"),
                                              "f": [0.5, 1.0, 2.0]}),
    "two_nullable_ints": pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"),
                                       "m": pd.array([4, 5, None], dtype="Int64")}),
    "int_and_float_numpy": pd.DataFrame({"i": [1, 2, 3], "f": np.array([0.5, 1, 2], dtype="float32"),
                                         "u": np.array([1, 2, 3], dtype="uint8")}),
    "extension_types_and_text": pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"),
                                              "b": pd.array([True, None, False], dtype="boolean"),
                                              "c": pd.Categorical([1.5, 2.0, None]),
                                              "s": pd.array(["a", None, "c"], dtype="string"),
                                              "o": ["p", "q", "r"]}),
}


@pytest.mark.parametrize("df", FRAMES.values(), ids=FRAMES.keys())
def test_fingerprint_equals_the_direct_rule(df):
    assert hash_pandas_df(df) == direct(df)


def test_large_mixed_frame_uses_threads_and_matches():
    rng = np.random.default_rng(1)
    n = 30000
    df = pd.DataFrame({"i": rng.integers(-10**12, 10**12, n), "f": rng.standard_normal(n),
                       "s": [f"v{k % 97}" for k in range(n)], "b": rng.integers(0, 2, n) == 1})
    assert hash_pandas_df(df) == direct(df)


def test_order_index_and_names_do_not_matter():
    df = FRAMES["text_and_numbers"]
    shuffled = df.iloc[[2, 0, 1]].set_axis([10, 20, 30])
    renamed = df.set_axis(["w", "x", "y", "z"], axis=1)
    assert hash_pandas_df(df) == hash_pandas_df(shuffled) == hash_pandas_df(renamed)
    assert hash_pandas_df(df) != hash_pandas_df(df[["i", "s", "f", "b"]])


def test_rule_details():
    assert hash_pandas_df(pd.DataFrame()) == 0
    assert hash_pandas_df(pd.DataFrame({"a": []})) == 0
    one = pd.DataFrame({"a": ["a|b"], "b": ["c"]})
    other = pd.DataFrame({"a": ["a"], "b": ["b|c"]})
    assert hash_pandas_df(one) == hash_pandas_df(other)
    assert hash_pandas_df(FRAMES["int_and_float"].iloc[[0]]) == int(
        hashlib.md5(b"1.0|0.5").hexdigest(), 16)
    assert hash_pandas_df(FRAMES["ints_only"].iloc[[0]]) == int(hashlib.md5(b"1|4").hexdigest(), 16)
    double = pd.concat([one, one])
    assert hash_pandas_df(double) == (2 * hash_pandas_df(one)) & MASK
    with pytest.raises(TypeError):
        hash_pandas_df(None)


def test_hash_columns_is_the_row_rule():
    row = pd.Series([1, "x", None, 2.5], dtype=object)
    assert hash_columns(row) == int(hashlib.md5(b"1|x|None|2.5").hexdigest(), 16)


def test_pd_encoder():
    text = json.dumps({"t": pd.Timestamp("2020-01-02 03:04:05"), "n": pd.NaT, "v": [1, "a"]},
                      cls=PdEncoder)
    assert json.loads(text) == {"t": "2020-01-02 03:04:05", "n": "NaT", "v": [1, "a"]}
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=PdEncoder)
