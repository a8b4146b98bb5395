"""The multivariate column tests. The correlation test must give, pair for pair, exactly what
SciPy's pearsonr and spearmanr give on the two columns, warnings included, whatever the column
kinds; the outlier tests keep their specified records."""

import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import pearsonr, spearmanr

from tamrix_helmsy.engine.anomaly_detection.core.base_test import BaseTest
from tamrix_helmsy.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest, IsolationForestTest, MahalanobisTest)

LIBRARY = {"pearson": pearsonr, "spearman": spearmanr}


def numeric_kinds(n, seed):
    """Numeric columns of every kind the correlation kernel reads or hands back to SciPy."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    return pd.DataFrame({
        "a": a,
        "near_a": a * 3 + rng.normal(size=n) * 0.1,
        "neg": -a + rng.normal(size=n) * 0.5,
        "small_ints": rng.integers(0, 5, n),
        "int8": rng.integers(-100, 100, n).astype("int8"),
        "uint32": rng.integers(0, 1000, n).astype("uint32"),
        "flags": rng.random(n) < 0.4,
        "constant": np.full(n, 2.0),
        "nearly_constant": 1e9 + rng.normal(size=n) * 1e-9,
        "with_nan": np.where(rng.random(n) < 0.1, np.nan, a),
        "float32": a.astype("float32"),
        "Int64": pd.array(rng.integers(0, 9, n), dtype="Int64"),
        "Float64_na": pd.array(np.where(rng.random(n) < 0.2, None, a), dtype="Float64"),
        "boolean": pd.array(rng.random(n) < 0.5, dtype="boolean"),
        "with_inf": np.where(rng.random(n) < 0.05, np.inf, a),
        "beyond_2_53": rng.integers(-2**62, 2**62, n),
        "ties": np.round(a, 1),
        "signed_zeros": np.where(rng.random(n) < .5, -0.0, 0.0) + (rng.random(n) < 0.3),
        "huge": np.where(rng.random(n) < .5, 1e308, -1e308),
    })


def library_pairs(frame, method):
    """Every pair's coefficient, and the warnings, as SciPy gives them one call at a time."""
    columns = list(frame.columns)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = [LIBRARY[method](frame[columns[i]], frame[columns[j]])[0]
                  for i in range(len(columns)) for j in range(i + 1, len(columns))]
    return values, caught


def same(value, expected):
    if type(value) is not type(expected):
        return False
    return (math.isnan(expected) and math.isnan(value)) or value == expected


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize("rows", [2, 3, 17, 9000])
def test_coefficients_are_scipys_bit_for_bit(method, rows):
    frame = numeric_kinds(rows, seed=rows)
    expected, expected_warnings = library_pairs(frame, method)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = CorrelationTest(method=method, corr_threshold=0.5).run_test(frame)
    values = [entry["correlation_value"] for entry in result["correlations"]]
    mismatched = [(entry["columns"], v, e) for entry, v, e in
                  zip(result["correlations"], values, expected) if not same(v, e)]
    assert mismatched == []

    def scipy_warnings(records):
        return sorted((w.category.__name__, str(w.message)) for w in records
                      if w.category.__module__.startswith("scipy"))
    assert scipy_warnings(caught) == scipy_warnings(expected_warnings)


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_columns_of_a_two_dimensional_array_read_through_their_strides(method):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(rng.normal(size=(9000, 4)) * [1, 1e6, 1e-6, 3] + [0, 5, 1e3, -2],
                         columns=list("wxyz"))
    frame["z"] = np.round(frame["z"])
    assert frame["w"].to_numpy().strides != (8,)
    expected, _ = library_pairs(frame, method)
    result = CorrelationTest(method=method).run_test(frame)
    assert [e["correlation_value"] for e in result["correlations"]] == expected


def test_pairs_their_order_and_the_warning_flag():
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5], "text": list("vwxyz"), "b": [2.0, 4, 6, 8, 11],
                          "c": [5.0, 4, 3, 2, 1], "when": pd.date_range("2020", periods=5),
                          "flag": [True, False, True, False, True]})
    test = CorrelationTest()
    assert test.get_relevant_columns(frame) == ["a", "b", "c", "flag"]
    result = test.run_test(frame)
    assert list(result) == ["test", "method", "correlations"]
    assert (result["test"], result["method"]) == ("Correlation", "spearman")
    entries = result["correlations"]
    assert [e["columns"] for e in entries] == [("a", "b"), ("a", "c"), ("a", "flag"), ("b", "c"),
                                               ("b", "flag"), ("c", "flag")]
    assert all(list(e) == ["columns", "correlation_value", "warning"] for e in entries)
    a_c = entries[1]
    assert a_c["correlation_value"] == pytest.approx(-1.0) and a_c["warning"] == np.True_
    assert entries[0]["warning"] is np.True_ and isinstance(entries[0]["warning"], np.bool_)


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_the_threshold_is_strict_on_the_absolute_value(method):
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6], "b": [-2.0, -1, -4, -3, -6, -5]})
    coefficient = CorrelationTest(method=method).run_test(frame)["correlations"][0][
        "correlation_value"]
    assert coefficient < 0

    def flagged(threshold):
        test = CorrelationTest(corr_threshold=threshold, method=method)
        return bool(test.run_test(frame)["correlations"][0]["warning"])
    assert not flagged(abs(coefficient))
    assert flagged(np.nextafter(abs(coefficient), 0))


def test_threshold_zero_flags_every_defined_coefficient():
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [4.0, 1, 3, 2], "c": [1.0, 1, 1, 1]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        entries = CorrelationTest(corr_threshold=0).run_test(frame)["correlations"]
    assert [bool(e["warning"]) for e in entries] == [True, False, False]
    assert math.isnan(entries[1]["correlation_value"])


@pytest.mark.parametrize("method", ["Pearson", "kendall", " spearman"])
def test_an_unknown_method_fails_when_the_test_runs(method):
    test = CorrelationTest(method=method)
    with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'pearson' or 'spearman'\.$"):
        test.run_test(pd.DataFrame({"a": [1.0]}))


def test_fewer_than_two_numeric_columns_give_no_pairs():
    assert CorrelationTest().run_test(pd.DataFrame({"a": [1, 2], "t": ["x", "y"]})) == {
        "test": "Correlation", "method": "spearman", "correlations": []}
    assert CorrelationTest(method="pearson").run_test(pd.DataFrame({"t": ["x"]}))["correlations"] == []


def test_too_few_rows_behave_as_scipy_does():
    one_row = pd.DataFrame({"a": [1.0], "b": [2.0]})
    with pytest.raises(ValueError, match="length at least 2"):
        CorrelationTest(method="pearson").run_test(one_row)
    value = CorrelationTest().run_test(one_row)["correlations"][0]["correlation_value"]
    assert type(value) is float and math.isnan(value)


def test_a_nullable_boolean_column_with_missing_values_gives_nan():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0],
                          "flag": pd.array([True, None, False, True], dtype="boolean")})
    for method in ("pearson", "spearman"):
        value = CorrelationTest(method=method).run_test(frame)["correlations"][0]["correlation_value"]
        assert math.isnan(value)


def test_the_correlation_test_keeps_no_kind():
    test = CorrelationTest(0.5, "pearson")
    assert (test.corr_threshold, test.method) == (0.5, "pearson")
    assert isinstance(test, BaseTest) and not hasattr(test, "test_type")


def distinct_distances(rows, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(rows, 3)), columns=["x", "y", "z"])


@pytest.mark.parametrize("rows, count", [(40, 1), (100, 3)])
def test_mahalanobis_reports_rows_above_the_97_5th_percentile(rows, count):
    result = MahalanobisTest(distinct_distances(rows, rows)).run_test()
    inner = result["mahalanobis"]
    assert list(inner) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert inner["outlier_count"] == count == len(inner["outlier_indices"])
    assert all(isinstance(i, np.integer) for i in inner["outlier_indices"])
    assert inner["outlier_indices"] == sorted(inner["outlier_indices"])


def test_mahalanobis_rows_are_positions_and_values_follow_the_features():
    frame = distinct_distances(40, 3)
    frame["n"] = np.arange(40)
    frame.index = range(10, 410, 10)
    frame.iloc[2, :3] = [9.0, -9.0, 9.0]
    inner = MahalanobisTest(frame, ["z", "n", "x"]).run_test()["mahalanobis"]
    assert inner["outlier_indices"] == [2]
    assert inner["outlier_values"] == [frame.iloc[2][["z", "n", "x"]].tolist()]
    assert all(type(v) is float for v in inner["outlier_values"][0])


def test_mahalanobis_on_mixed_kinds_reads_rows_as_pandas_does(mixed_frame):
    frame = distinct_distances(40, 5)
    frame["flag"] = [True, False] * 20
    frame.iloc[7, 0] = 25.0
    inner = MahalanobisTest(frame, ["x", "flag", "y"]).run_test()["mahalanobis"]
    assert inner["outlier_values"] == [frame.iloc[i][["x", "flag", "y"]].tolist()
                                       for i in inner["outlier_indices"]]


@pytest.mark.parametrize("features", [None, []], ids=["none", "empty"])
def test_mahalanobis_without_features_uses_every_column(features):
    frame = distinct_distances(40, 1)
    test = MahalanobisTest(frame, features)
    assert list(test.features) == ["x", "y", "z"]
    assert test.run_test()["mahalanobis"]["outlier_count"] == 1


@pytest.mark.parametrize("features", [None, "x"], ids=["text-column", "one-name"])
def test_mahalanobis_failures_give_an_empty_result_and_a_warning(features, caplog):
    frame = distinct_distances(40, 2)
    frame["label"] = "a"
    with caplog.at_level(logging.WARNING):
        assert MahalanobisTest(frame, features).run_test() == {}
    record = caplog.records[-1]
    assert record.levelno == logging.WARNING
    assert record.name == "tamrix_helmsy.engine.anomaly_detection.detectors.multivariate_tests"
    assert record.getMessage().startswith("MahalanobisTest failed: ValueError: ")


def test_mahalanobis_keeps_its_frame_and_takes_no_argument_when_run():
    frame = distinct_distances(40, 6)
    test = MahalanobisTest(frame)
    assert test.data is frame and not isinstance(test, BaseTest)
    with pytest.raises(TypeError):
        test.run_test(frame)
    with pytest.raises(ValueError):
        MahalanobisTest(frame, frame.columns)


def test_isolation_forest_record():
    frame = distinct_distances(200, 7)
    frame.index = [f"r{i}" for i in range(200)]
    frame["text"] = "t"
    frame.iloc[5, 0] = 40.0
    test = IsolationForestTest()
    assert (test.contamination, test.n_estimators) == ("auto", 100)
    assert not hasattr(test, "test_type")
    assert test.get_relevant_columns(frame) == ["x", "y", "z"]
    result = test.run_test(frame)
    assert list(result) == ["test", "contamination", "n_estimators", "outliers", "outlier_count",
                            "anomaly_scores"]
    assert (result["test"], result["contamination"], result["n_estimators"]) == (
        "Isolation Forest", "auto", 100)
    scores = result["anomaly_scores"]
    assert len(scores) == 200 and all(type(s) is float for s in scores)
    assert result["outliers"] == [label for label, s in zip(frame.index, scores) if s < 0]
    assert result["outlier_count"] == len(result["outliers"]) and "r5" in result["outliers"]


def test_isolation_forest_refuses_a_frame_without_numbers():
    with pytest.raises(ValueError):
        IsolationForestTest().run_test(pd.DataFrame({"t": ["a", "b", "c"]}))
    with pytest.raises(ValueError):
        IsolationForestTest(contamination=2.0).run_test(distinct_distances(20, 1))


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")  # 1e300 in float32
def test_isolation_forest_reads_missing_values_of_nullable_columns_as_nan(mixed_frame):
    result = IsolationForestTest(n_estimators=10).run_test(mixed_frame)
    assert len(result["anomaly_scores"]) == len(mixed_frame)
    with_nan = distinct_distances(50, 8)
    with_nan.iloc[3, 1] = np.nan
    assert len(IsolationForestTest(n_estimators=10).run_test(with_nan)["anomaly_scores"]) == 50
