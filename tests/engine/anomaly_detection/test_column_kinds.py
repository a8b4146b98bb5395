"""Every column test and its interpreter on a frame of the column kinds people load, under an
index with repeated labels: each record equals the one that the named pandas, NumPy and SciPy
calls give on that column, and the interpreters name what the records hold."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import median_abs_deviation, norm

from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest, DominantTypeTest, IQRTest, MADTest, MedianMADTest, MissingValuesTest,
    PositiveValueTest, TypeCheckTest, ZScoreTest)
from tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters import (
    DateRangeInterpreter, MissingValuesInterpreter, TypeDominanceInterpreter,
    UnivariateThresholdInterpreter)
from tamrix_helmsy.engine.entities.test_config import EntityTest


@pytest.fixture
def kinds(mixed_frame):
    """The shared frame of every kind, plus an all-null text column, under labels each used
    twice (a look-up by label would bring back both rows)."""
    frame = mixed_frame.assign(nothing=pd.Series([None] * len(mixed_frame), dtype=object))
    frame.index = [f"r{k // 2}" for k in range(len(frame))]
    return frame


def same(value, expected):
    """Equal values of the same type; NaN equals NaN and NaT equals NaT."""
    if isinstance(expected, list):
        return (isinstance(value, list) and len(value) == len(expected)
                and all(same(v, e) for v, e in zip(value, expected)))
    if type(value) is not type(expected):
        return False
    if expected is pd.NaT:
        return value is pd.NaT
    if isinstance(expected, (float, np.floating)) and math.isnan(expected):
        return math.isnan(value)
    return bool(value == expected)


def mismatches(records, expected):
    assert list(records) == list(expected)
    return [(column, key, records[column].get(key), value)
            for column, reference in expected.items()
            for key, value in reference.items()
            if list(records[column]) != list(reference) or not same(records[column][key], value)]


def flagged(column, mask):
    """Labels and values of the flagged rows, taken by position."""
    rows = mask.to_numpy(dtype=bool, na_value=False)
    return {"outlier_indices": column.index[rows].tolist(),
            "outlier_values": column[rows].tolist(), "outlier_count": int(rows.sum())}


def numbers(frame):
    return {c: frame[c] for c in frame if pd.api.types.is_numeric_dtype(frame[c])}


def reference_iqr(frame):
    out = {}
    for c, column in numbers(frame).items():
        # Flags are read as 0 and 1: pandas' own quantile cannot interpolate booleans.
        values = column.astype({"bool": "float64", "boolean": "Float64"}.get(str(column.dtype),
                                                                             column.dtype))
        q1, q3 = values.quantile(0.25), values.quantile(0.75)
        lower, upper = q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1)
        out[c] = {"test": "IQR Test", "q1": q1, "q3": q3, "iqr": q3 - q1, "lower_bound": lower,
                  "upper_bound": upper, **flagged(column, (column < lower) | (column > upper))}
    return out


def reference_mad(frame):
    out = {}
    for c, column in numbers(frame).items():
        median = column.median()
        mad = np.median(np.abs(column - median))
        lower, upper = median - 3.0 * mad, median + 3.0 * mad
        out[c] = {"test": "MAD Test", "median": median, "mad": mad, "lower_bound": lower,
                  "upper_bound": upper, **flagged(column, (column < lower) | (column > upper))}
    return out


def reference_z_score(frame):
    out = {}
    for c, column in numbers(frame).items():
        mean, std = column.mean(), column.std()
        z = ((column - mean) / std).to_numpy(dtype="float64", na_value=np.nan)
        out[c] = {"test": "Z-Score", "mean": mean, "std": std, "threshold": 3.0,
                  "lower_bound": mean - 3.0 * std, "upper_bound": mean + 3.0 * std,
                  **flagged(column, pd.Series(np.abs(z) > 3.0)),
                  "z_scores": z.tolist(), "p_values": (2 * (1 - norm.cdf(np.abs(z)))).tolist()}
    return out


def reference_median_mad(frame):
    out = {}
    for c, column in numbers(frame).items():
        median = column.median()
        # A nullable column holding pd.NA is read as NaN there, as NumPy reads Int64 and Float64.
        values = column.to_numpy(dtype="float64", na_value=np.nan) if column.hasnans else column
        mad = median_abs_deviation(values, scale="normal")
        out[c] = {"test": "Median MAD", "test_type": "regularity", "median": median, "mad": mad,
                  "pattern_detected": True, "lower_bound": median - mad,
                  "upper_bound": median + mad, "occurence": 1.0}
    return out


def reference_positive(frame):
    out = {}
    for c, column in numbers(frame).items():
        share = (column > 0).sum() / len(column)
        out[c] = {"test": "Positive Value", "test_type": "regularity",
                  "percentage_positive": share, "pattern_detected": share >= 0.95,
                  "lower_bound": 0 if share >= 0.95 else None, "upper_bound": None,
                  "occurence": share}
    return out


def reference_missing(frame):
    out = {}
    for c in frame:
        missing = frame[c].isnull().sum()
        out[c] = {"test": "Missing Values Test", "test_type": "regularity",
                  "missing_count": missing, "total_count": len(frame),
                  "no_missing_values": missing == 0, "pattern_detected": missing == 0,
                  "occurence": 1.0 if missing == 0 else 0.0}
    return out


def reference_dominant(frame):
    out = {}
    for c in frame:
        counts = frame[c].dropna().apply(type).value_counts()
        if len(counts):
            share = counts.max() / counts.sum() * 100
            name, count, total = counts.idxmax().__name__, counts.max(), int(counts.sum())
        else:  # a column without values is reported as the type check reports it
            name, count, total, share = "NoneType", 0, 0, 0.0
        out[c] = {"test": "Dominant Type Test", "test_type": "regularity", "dominant_type": name,
                  "dominant_type_count": count, "dominant_type_percentage": share,
                  "total_values": total, "pattern_detected": share >= 80.0, "occurence": share}
    return out


def reference_type_check(frame):
    out = {}
    for c in frame:
        column = frame[c]
        if not (column.dtype == "object" or isinstance(column.dtype, pd.CategoricalDtype)):
            continue
        values = column.dropna()
        if len(values):
            types = values.map(type)
            unique = [t.__name__ for t in types.unique()]
            record = {"primary_type": types.mode()[0].__name__, "is_mixed_type": len(unique) > 1,
                      "unique_types": unique,
                      "mixed_percentage": (types != type(values.iloc[0])).sum() / len(values)}
        else:
            record = {"primary_type": "NoneType", "is_mixed_type": False,
                      "unique_types": ["NoneType"], "mixed_percentage": 0}
        inferred = pd.api.types.infer_dtype(column, skipna=True)
        record["is_mixed_type"] = record["is_mixed_type"] or inferred in ("mixed", "mixed-integer")
        out[c] = {**record, "inferred_type": inferred}
    return out


def reference_dates(frame):
    out = {}
    for c in frame:
        column = frame[c]
        if not pd.api.types.is_datetime64_any_dtype(column):
            continue
        median = column.median()
        lower = median - pd.Timedelta(days=10950)
        upper = median + pd.Timedelta(days=10950)
        out[c] = {"test": "Date Range", "median_date": median, "lower_bound": lower,
                  "upper_bound": upper, **flagged(column, (column < lower) | (column > upper))}
    return out


CASES = [(IQRTest, reference_iqr), (MADTest, reference_mad), (ZScoreTest, reference_z_score),
         (MedianMADTest, reference_median_mad), (PositiveValueTest, reference_positive),
         (MissingValuesTest, reference_missing), (DominantTypeTest, reference_dominant),
         (TypeCheckTest, reference_type_check), (DateRangeTest, reference_dates)]


@pytest.mark.parametrize("test, reference", CASES, ids=[t.__name__ for t, _ in CASES])
def test_records_on_every_column_kind_are_the_libraries_own(test, reference, kinds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 1e300 squared overflows in pandas
        records = test().run_test(kinds)
        expected = reference(kinds)
    assert expected, "the frame must hold columns of the test's kind"
    assert mismatches(records, expected) == []


def test_outliers_on_a_repeated_index_pair_with_their_labels(kinds):
    """The planted far values are found in every kind that holds one, each under its own label
    and without the other row of that label."""
    records = IQRTest().run_test(kinds)
    assert (records["float"]["outlier_indices"], records["float"]["outlier_values"]) == (
        ["r2"], [40.0])
    # Not also 11, the value of the other row labelled "r5".
    assert (records["Int64"]["outlier_indices"], records["Int64"]["outlier_values"]) == (
        ["r5"], [500])
    dates = DateRangeTest().run_test(kinds)
    assert (dates["when"]["outlier_indices"], dates["when"]["outlier_values"]) == (
        ["r1"], [pd.Timestamp("1700-06-01")])
    assert dates["when_utc"]["outlier_values"] == [pd.Timestamp("2200-01-01", tz="UTC")]


def test_interpreters_name_what_the_records_of_every_kind_hold(kinds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        results = {test.__name__: test().run_test(kinds)
                   for test in (IQRTest, MADTest, ZScoreTest, MedianMADTest, PositiveValueTest)}
    for name, records in results.items():
        interpreter = UnivariateThresholdInterpreter(kinds)
        findings, summary = interpreter.interpret(records)
        assert len(findings) == len(records), name
        for (flag, text), (column, record) in zip(findings, records.items()):
            assert f"column '{column}'" in text and record["test"] in text, name
            if "outlier_count" in record:
                assert flag == (record["outlier_count"] > 0)
                assert summary[column]["outlier_indices"] is record["outlier_indices"]
        for envelope in interpreter.expectations:
            EntityTest.model_validate(envelope)

    mad = results["MADTest"]["huge"]
    findings, _ = UnivariateThresholdInterpreter(kinds).interpret({"huge": mad})
    assert findings == [(True, "2 outliers detected in column 'huge' using MAD Test. This "
                               "represents 16.67% of the total data points.")]

    findings, summary = DateRangeInterpreter().interpret(DateRangeTest().run_test(kinds))
    assert [flag for flag, _ in findings] == [True, True]
    assert "Timestamp('2200-01-01 00:00:00+0000', tz='UTC')" in findings[1][1]
    assert summary["when"]["unique_outlier_values"] == [pd.Timestamp("1700-06-01")]

    dominant = DominantTypeTest().run_test(kinds)
    findings, summary = TypeDominanceInterpreter(kinds).interpret(dominant)
    assert dict(zip(kinds, findings))["nothing"] == (
        False, "Column 'nothing' has no dominant type exceeding the mostly threshold.")
    assert summary["mixed"] == {"dominant_type": "str", "dominant_type_percentage": 500 / 9}

    interpreter = MissingValuesInterpreter(kinds)
    findings, _ = interpreter.interpret(MissingValuesTest().run_test(kinds))
    complete = [c for c in kinds if not kinds[c].isnull().any()]
    assert [e["parameters"]["column"] for e in interpreter.expectations] == complete
    assert dict(zip(kinds, findings))["string"] == (False, "Column 'string' has 4 missing values.")
