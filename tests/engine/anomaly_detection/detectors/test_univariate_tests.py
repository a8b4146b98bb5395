"""The column tests of the univariate module: records, key order, statistics as pandas, NumPy and
SciPy give them, and the column kinds people load."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import median_abs_deviation

from tamrix_helmsy.engine.anomaly_detection.core.base_test import BaseTest
from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest, DominantTypeTest, IQRTest, MADTest, MedianMADTest, MissingValuesTest,
    PositiveValueTest, TypeCheckTest, ZScoreTest)

OUTLIER_KEYS = {
    IQRTest: ["test", "q1", "q3", "iqr", "lower_bound", "upper_bound", "outlier_indices",
              "outlier_values", "outlier_count"],
    MADTest: ["test", "median", "mad", "lower_bound", "upper_bound", "outlier_indices",
              "outlier_values", "outlier_count"],
    ZScoreTest: ["test", "mean", "std", "threshold", "lower_bound", "upper_bound",
                 "outlier_indices", "outlier_values", "outlier_count", "z_scores", "p_values"],
    MedianMADTest: ["test", "test_type", "median", "mad", "pattern_detected", "lower_bound",
                    "upper_bound", "occurence"],
}
ALL_TESTS = [IQRTest, MADTest, ZScoreTest, MedianMADTest, TypeCheckTest, DominantTypeTest,
             MissingValuesTest, DateRangeTest, PositiveValueTest]


def one(test, values, index=None):
    return test.run_test(pd.DataFrame({"x": values}, index=index))["x"]


def test_range_tests_on_a_small_column():
    values = [1, 2, 3, 4, 100]
    iqr = one(IQRTest(), values)
    assert list(iqr) == OUTLIER_KEYS[IQRTest]
    assert (iqr["test"], iqr["q1"], iqr["q3"], iqr["iqr"]) == ("IQR Test", 2.0, 4.0, 2.0)
    assert (iqr["lower_bound"], iqr["upper_bound"]) == (-1.0, 7.0)
    assert (iqr["outlier_indices"], iqr["outlier_values"], iqr["outlier_count"]) == ([4], [100], 1)
    assert isinstance(iqr["q1"], np.float64) and type(iqr["outlier_count"]) is int

    mad = one(MADTest(), values)
    assert list(mad) == OUTLIER_KEYS[MADTest]
    assert (mad["median"], mad["mad"], mad["lower_bound"], mad["upper_bound"]) == (3, 1, 0, 6)
    assert mad["outlier_indices"] == [4]

    median_mad = one(MedianMADTest(), values)
    assert list(median_mad) == OUTLIER_KEYS[MedianMADTest]
    assert median_mad["test_type"] == "regularity" and median_mad["pattern_detected"] is True
    assert median_mad["mad"] == pytest.approx(1.482602, abs=1e-6)
    assert median_mad["lower_bound"] == pytest.approx(1.517398, abs=1e-6)
    assert median_mad["occurence"] == 1.0

    z = one(ZScoreTest(), values)
    assert list(z) == OUTLIER_KEYS[ZScoreTest] and z["outlier_count"] == 0
    assert max(z["z_scores"]) == pytest.approx(1.788, abs=1e-3)


def test_z_score_of_a_lone_far_value():
    z = one(ZScoreTest(), [10] * 19 + [50])
    assert (z["mean"], z["std"]) == (12.0, pytest.approx(8.9443, abs=1e-4))
    assert z["outlier_indices"] == [19] and z["outlier_values"] == [50]
    assert z["z_scores"][19] == pytest.approx(4.2485, abs=1e-4)
    assert z["p_values"][19] == pytest.approx(2.15e-05, rel=1e-2)
    assert (z["lower_bound"], z["upper_bound"]) == (pytest.approx(-14.8328, abs=1e-4),
                                                    pytest.approx(38.8328, abs=1e-4))


@pytest.mark.parametrize("test, values, flagged", [
    (IQRTest(), [0, 0, 0, 4, 4, 4, -6, 10, -6.0000001], [8]),
    (MADTest(threshold=1), [1, 2, 3, 4, 5], [0, 4]),
    (ZScoreTest(threshold=1 / np.sqrt(2)), [-1.0, 1.0], []),
], ids=["iqr", "mad", "zscore"])
def test_a_value_on_a_bound_is_inside(test, values, flagged):
    assert one(test, values)["outlier_indices"] == flagged


@pytest.mark.parametrize("test", [IQRTest(), MADTest(), ZScoreTest(threshold=2)],
                         ids=lambda t: type(t).__name__)
def test_outlier_values_pair_with_their_labels_on_a_repeated_index(test):
    values = [1.0, 2.0, 3.0, 2.0, 1.0, 2.0, 3.0, 2.0, 1000.0, 2.5]
    result = one(test, values, index=list("aabbccddee"))
    assert result["outlier_indices"] == ["e"]
    assert result["outlier_values"] == [1000.0]  # the row under "e" that was not flagged stays out
    assert result["outlier_count"] == 1


@pytest.mark.parametrize("test", [IQRTest, MADTest, ZScoreTest], ids=lambda t: t.__name__)
def test_outlier_tests_take_a_kind_and_keep_none(test):
    made = test(test_type="regularity")
    assert not hasattr(made, "test_type")
    assert "test_type" not in made.run_test(pd.DataFrame({"x": [1.0, 2.0]}))["x"]
    assert isinstance(made, BaseTest)


def test_missing_values_are_never_flagged_and_keep_their_place():
    values = [1.0, 2.0, np.nan, 2.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 90.0]
    z = one(ZScoreTest(), values)
    assert math.isnan(z["z_scores"][2]) and math.isnan(z["p_values"][2])
    assert z["outlier_indices"] == [12]
    mad = one(MADTest(), values)
    assert mad["median"] == 2.0 and math.isnan(mad["mad"]) and mad["outlier_count"] == 0
    median_mad = one(MedianMADTest(), values)
    assert math.isnan(median_mad["mad"]) and median_mad["pattern_detected"] is True


def test_nullable_columns_give_float_z_scores():
    z = one(ZScoreTest(), pd.array([1, 2, None, 2, 1], dtype="Int64"))
    assert all(type(v) is float for v in z["z_scores"])
    assert math.isnan(z["z_scores"][2])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy's mean of an empty slice
def test_columns_without_rows_still_get_records():
    frame = pd.DataFrame({"x": pd.Series([], dtype=float), "t": pd.Series([], dtype=object)})
    for test in (IQRTest(), MADTest(), ZScoreTest()):
        record = test.run_test(frame)["x"]
        assert record["outlier_indices"] == [] and record["outlier_count"] == 0
        assert math.isnan(record["lower_bound"])
    assert one(ZScoreTest(), pd.Series([], dtype=float))["z_scores"] == []


def test_constant_and_single_value_columns():
    z = one(ZScoreTest(), [5, 5, 5])
    assert z["std"] == 0 and (z["lower_bound"], z["upper_bound"]) == (5.0, 5.0)
    assert all(math.isnan(v) for v in z["z_scores"] + z["p_values"]) and z["outlier_count"] == 0
    assert math.isnan(one(ZScoreTest(), [5.0, np.nan])["std"])
    assert one(MADTest(), [1, 1, 1, 2, 9])["outlier_indices"] == [3, 4]


def test_an_integer_threshold_is_reported_as_given():
    assert one(ZScoreTest(threshold=2), [1.0, 2.0])["threshold"] == 2
    assert type(one(ZScoreTest(threshold=2), [1.0, 2.0])["threshold"]) is int


def test_boolean_columns_are_read_as_zeros_and_ones():
    flags = [True] * 9 + [False]
    iqr = one(IQRTest(), flags)
    assert (iqr["q1"], iqr["q3"], iqr["outlier_indices"]) == (1.0, 1.0, [9])
    nullable = pd.array([True, None, False, True], dtype="boolean")
    assert one(IQRTest(), nullable)["q1"] == pytest.approx(0.5)
    assert math.isnan(one(MedianMADTest(), nullable)["mad"])
    assert one(MedianMADTest(), flags)["mad"] == median_abs_deviation(flags, scale="normal")


def test_outlier_range_tests_select_numeric_columns(mixed_frame):
    expected = ["float", "int", "Int64", "Float64", "boolean", "bool", "huge"]
    for test in (IQRTest(), MADTest(), ZScoreTest(), MedianMADTest(), PositiveValueTest()):
        assert test.get_relevant_columns(mixed_frame) == expected
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # pandas overflows on 1e300 squared
            assert list(test.run_test(mixed_frame)) == expected
    assert IQRTest().run_test(mixed_frame[["sex", "when"]]) == {}


@pytest.mark.parametrize("test", ALL_TESTS, ids=lambda t: t.__name__)
def test_every_test_runs_on_every_column_kind(test, mixed_frame):
    made = test()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = made.run_test(mixed_frame)
    assert list(result) == made.get_relevant_columns(mixed_frame)
    for record in result.values():
        if "outlier_count" in record:
            assert record["outlier_count"] == len(record["outlier_indices"])
            assert len(record["outlier_values"]) == record["outlier_count"]


def test_type_check_of_mixed_and_empty_columns():
    frame = pd.DataFrame({"m": [1, "a", "b"], "n": [None, None, None], "one": ["a", None, None],
                          "num": [1.0, 2.0, 3.0]})
    result = TypeCheckTest().run_test(frame)
    assert list(result) == ["m", "n", "one"]
    assert result["m"] == {"primary_type": "str", "is_mixed_type": True,
                           "unique_types": ["int", "str"],
                           "mixed_percentage": pytest.approx(2 / 3),
                           "inferred_type": "mixed-integer"}
    assert list(result["m"]) == ["primary_type", "is_mixed_type", "unique_types",
                                 "mixed_percentage", "inferred_type"]
    empty = result["n"]
    assert (empty["primary_type"], empty["unique_types"], empty["is_mixed_type"]) == (
        "NoneType", ["NoneType"], False)
    assert type(empty["mixed_percentage"]) is int and empty["mixed_percentage"] == 0
    assert result["one"]["is_mixed_type"] is False and result["one"]["mixed_percentage"] == 0.0


def test_type_check_reads_categorical_columns_but_not_string_ones(mixed_frame):
    assert TypeCheckTest().get_relevant_columns(mixed_frame) == ["category", "mixed", "sex"]
    result = TypeCheckTest().run_test(mixed_frame)
    assert result["category"]["primary_type"] == "str"
    assert result["sex"]["is_mixed_type"] is False
    assert set(result["mixed"]["unique_types"]) == {"str", "int", "float"}


@pytest.mark.parametrize("values, percentage, detected", [
    ([1] * 8 + ["a", "b"], 80.0, True),
    ([1] * 7 + ["a", "b", "c"], 70.0, False),
    (pd.Series([1] * 6 + [None] * 4, dtype=object), 100.0, True),
], ids=["eighty", "seventy", "nulls-left-out"])
def test_dominant_type_shares(values, percentage, detected):
    record = one(DominantTypeTest(), values)
    assert list(record) == ["test", "test_type", "dominant_type", "dominant_type_count",
                            "dominant_type_percentage", "total_values", "pattern_detected",
                            "occurence"]
    assert record["dominant_type"] == "int"
    assert (record["dominant_type_percentage"], record["pattern_detected"]) == (percentage, detected)
    assert record["occurence"] == record["dominant_type_percentage"]
    assert record["total_values"] == len([v for v in values if v is not None])


def test_dominant_type_reports_a_column_without_values():
    result = DominantTypeTest().run_test(pd.DataFrame({"empty": [None, None], "x": [1, 2]}))
    assert result["empty"] == {"test": "Dominant Type Test", "test_type": "regularity",
                               "dominant_type": "NoneType", "dominant_type_count": 0,
                               "dominant_type_percentage": 0.0, "total_values": 0,
                               "pattern_detected": False, "occurence": 0.0}
    assert result["x"]["dominant_type"] == "int"
    assert DominantTypeTest(mostly_threshold=0).run_test(
        pd.DataFrame({"e": pd.Series([], dtype=float)}))["e"]["pattern_detected"] is False


def test_dominant_type_of_numpy_columns_equals_the_frequency_table(mixed_frame):
    result = DominantTypeTest(mostly_threshold=0.5).run_test(mixed_frame)
    for column, record in result.items():
        counts = mixed_frame[column].dropna().apply(type).value_counts()
        assert record["dominant_type"] == counts.idxmax().__name__, column
        assert record["dominant_type_count"] == counts.max()
        assert type(record["dominant_type_count"]) is type(counts.max())
        percentage = counts.max() / counts.sum() * 100
        assert record["dominant_type_percentage"] == percentage
        assert type(record["dominant_type_percentage"]) is type(percentage)
    assert result["when"]["dominant_type"] == "Timestamp"


@pytest.mark.parametrize("values, expected", [
    ([1, None] * 5, (2 * 2 + 1, 10, False, False, 0.0)),
    ([None] * 5, (5, 5, False, False, 0.0)),
    ([1, 2], (0, 2, True, True, 1.0)),
], ids=["some", "all", "none"])
def test_missing_values(values, expected):
    if values == [1, None] * 5:
        values = [1, None, None, 2, 3, 4, None, None, None, 5]
    record = one(MissingValuesTest(), values)
    assert list(record) == ["test", "test_type", "missing_count", "total_count",
                            "no_missing_values", "pattern_detected", "occurence"]
    assert tuple(record[k] for k in list(record)[2:]) == expected


def test_missing_values_of_a_frame_without_rows():
    result = MissingValuesTest().run_test(pd.DataFrame({"a": [], "b": []}))
    assert [tuple(r.values())[2:] for r in result.values()] == [(0, 0, True, True, 1.0)] * 2
    assert MissingValuesTest().run_test(pd.DataFrame()) == {}


def test_date_range_bounds_and_outliers():
    median = pd.Timestamp("2020-01-01")
    days = pd.Timedelta(days=10950)
    dates = pd.to_datetime([median, median - days, median + days, median + days + pd.Timedelta(days=1),
                            None, median, median - days - pd.Timedelta(days=1)])
    record = DateRangeTest().run_test(pd.DataFrame({"d": dates}, index=list("abcdefg")))["d"]
    assert list(record) == ["test", "median_date", "lower_bound", "upper_bound", "outlier_indices",
                            "outlier_values", "outlier_count"]
    assert record["median_date"] == median
    assert (record["lower_bound"], record["upper_bound"]) == (median - days, median + days)
    assert record["outlier_indices"] == ["d", "g"] and record["outlier_count"] == 2
    assert record["outlier_values"] == [median + days + pd.Timedelta(days=1),
                                        median - days - pd.Timedelta(days=1)]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the median of a column without dates
def test_date_range_settings_and_kinds(mixed_frame):
    test = DateRangeTest(test_type="regularity", date_range_threshold_years=1.5)
    assert (test.test_type, test.date_range_threshold_days) == ("anomaly", 547.5)
    assert DateRangeTest().date_range_threshold_days == 10950
    result = DateRangeTest().run_test(mixed_frame)
    assert list(result) == ["when", "when_utc"]
    assert result["when"]["outlier_values"] == [pd.Timestamp("1700-06-01")]
    assert result["when_utc"]["outlier_indices"] == [11]
    assert str(result["when_utc"]["lower_bound"].tz) == "UTC"
    empty = DateRangeTest().run_test(pd.DataFrame({"d": pd.to_datetime([None, None])}))["d"]
    assert empty["median_date"] is pd.NaT and empty["lower_bound"] is pd.NaT
    assert empty["outlier_count"] == 0
    every = DateRangeTest(date_range_threshold_years=-1).run_test(
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-01-01", None])}))["d"]
    assert every["outlier_indices"] == [0, 1]


@pytest.mark.parametrize("threshold", [1.0001, -0.1, float("nan")])
def test_positive_value_threshold_must_be_a_share(threshold):
    with pytest.raises(ValueError, match="^pattern_threshold must be between 0 and 1$"):
        PositiveValueTest(threshold)


@pytest.mark.parametrize("values, threshold, share, detected", [
    ([1, 2, 0, -1], 0.95, 0.5, False),
    ([1, None], 0.5, 0.5, True),
    ([1] * 19 + [0], 0.95, 0.95, True),
    ([-1, -2], 0, 0.0, True),
    ([True, False, True, True], 1, 0.75, False),
], ids=["mixed", "missing-counts", "on-threshold", "zero-threshold", "flags"])
def test_positive_value_shares(values, threshold, share, detected):
    record = one(PositiveValueTest(threshold), values)
    assert list(record) == ["test", "test_type", "percentage_positive", "pattern_detected",
                            "lower_bound", "upper_bound", "occurence"]
    assert record["percentage_positive"] == pytest.approx(share)
    assert record["pattern_detected"] == detected
    assert record["lower_bound"] == (0 if detected else None) and record["upper_bound"] is None


def test_positive_value_on_a_frame_without_rows():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        record = one(PositiveValueTest(), pd.Series([], dtype=float))
    assert math.isnan(record["percentage_positive"]) and not record["pattern_detected"]


def test_tests_with_a_fixed_kind():
    assert [(t.test_type, t._test_name) for t in (
        MedianMADTest(), TypeCheckTest(), DominantTypeTest(), MissingValuesTest(),
        DateRangeTest(), PositiveValueTest())] == [
        ("regularity", "Median MAD"), ("anomaly", "Type Check Mixed"),
        ("regularity", "Dominant Type Test"), ("regularity", "Missing Values Test"),
        ("anomaly", "Date Range"), ("regularity", "Positive Value")]


def test_a_subclass_narrows_the_columns():
    class OnlyB(ZScoreTest):
        def get_relevant_columns(self, data):
            return ["b"]

    assert list(OnlyB().run_test(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))) == ["b"]
