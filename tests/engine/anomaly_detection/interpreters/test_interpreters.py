"""The interpreters of column-test results: findings, summaries and expectation envelopes, with
the texts and key orders that the firewall and users' tools read."""

import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.core import base_interpreter
from tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters import (
    BaseInterpreter, CorrelationInterpreter, DateRangeInterpreter, MissingValuesInterpreter,
    MultivariateFeatureAnomalyInterpreter, NumericRangeInterpreter, TypeDominanceInterpreter,
    UnivariateThresholdInterpreter)
from tamrix_helmsy.engine.entities.test_config import Category, EntityTest, FeatureType

ENVELOPE = ["name", "type", "parameters", "description", "number_of_datasets_required",
            "number_of_models_required", "feature_type", "category", "version", "active"]
EXPECTATION_INTERPRETERS = [UnivariateThresholdInterpreter, TypeDominanceInterpreter,
                            MissingValuesInterpreter]


def frame(rows):
    return pd.DataFrame({"price": np.arange(rows, dtype=float)})


@pytest.mark.parametrize("make, attributes, missing", [
    (lambda: BaseInterpreter(), {"results": {}, "data": None}, []),
    (lambda: NumericRangeInterpreter(), {"results": {}, "data": None}, ["version"]),
    (lambda: DateRangeInterpreter(), {"results": {}, "data": None}, ["expectations"]),
    (lambda: CorrelationInterpreter(), {"results": {}}, ["data"]),
    (lambda: UnivariateThresholdInterpreter(frame(3)),
     {"total_data_points": 3, "version": "2.0.0", "expectations": []}, ["data", "results"]),
    (lambda: TypeDominanceInterpreter(frame(0), "3.1.0"),
     {"total_data_points": 0, "version": "3.1.0", "expectations": []}, ["data", "results"]),
    (lambda: MissingValuesInterpreter(frame(2)),
     {"total_data_points": 2, "version": "2.0.0", "expectations": []}, ["data", "results"]),
    (lambda: MultivariateFeatureAnomalyInterpreter(frame(4)),
     {"results": {}, "total_data_points": 4}, ["version", "expectations"]),
], ids=["base", "numeric", "date", "correlation", "univariate", "type", "missing", "feature"])
def test_the_catalogue_sets_only_its_attributes(make, attributes, missing):
    made = make()
    for name, value in attributes.items():
        assert getattr(made, name) == value, name
    for name in missing:
        assert not hasattr(made, name), name
    assert not isinstance(made, base_interpreter.BaseInterpreter)
    assert isinstance(made, BaseInterpreter) != isinstance(made, CorrelationInterpreter)


@pytest.mark.parametrize("make, error", [
    (lambda: UnivariateThresholdInterpreter(None), AttributeError),
    (lambda: TypeDominanceInterpreter([1, 2]), AttributeError),
    (lambda: MissingValuesInterpreter(), TypeError),
    (lambda: MultivariateFeatureAnomalyInterpreter(None), TypeError),
    (lambda: NumericRangeInterpreter(frame(2)), TypeError),
    (lambda: DateRangeInterpreter(frame(2)), TypeError),
], ids=["no-shape", "list", "no-frame", "no-length", "numeric-frame", "date-frame"])
def test_constructors_refuse_what_they_cannot_read(make, error):
    with pytest.raises(error):
        make()


def anomaly(count, **extra):
    return {"test": "IQR Test", "lower_bound": 1.0, "upper_bound": 9.0, "outlier_count": count,
            "outlier_indices": list(range(count)), "outlier_values": [99.0] * count, **extra}


def test_univariate_threshold_findings_summary_and_expectation():
    interpreter = UnivariateThresholdInterpreter(frame(200))
    results = {"price": anomaly(5)}
    findings, summary = interpreter.interpret(results)
    assert interpreter.results is results
    assert findings == [(True, "5 outliers detected in column 'price' using IQR Test. This "
                               "represents 2.50% of the total data points.")]
    assert summary == {"price": {"outlier_count": 5, "outlier_percentage": 2.5,
                                 "outlier_indices": [0, 1, 2, 3, 4],
                                 "outlier_values": [99.0] * 5}}
    assert summary["price"]["outlier_indices"] is results["price"]["outlier_indices"]
    (expectation,) = interpreter.expectations
    assert list(expectation) == ENVELOPE
    assert expectation["parameters"] == {"column": "price", "min_value": 1.0, "max_value": 9.0,
                                         "mostly": 0.975, "strict_min": False, "strict_max": False}
    assert list(expectation["parameters"]) == ["column", "min_value", "max_value", "mostly",
                                               "strict_min", "strict_max"]
    assert expectation["description"] == (
        "Expect column 'price' values to be between 1.0 and 9.0 based on IQR Test.")
    assert (expectation["name"], expectation["type"], expectation["feature_type"]) == (
        "expect_column_values_to_be_between", "tamrix_v1", ["numerical"])
    assert expectation["category"] is Category.GREAT_EXPECTATIONS
    assert (expectation["number_of_datasets_required"], expectation["number_of_models_required"],
            expectation["version"], expectation["active"]) == (1, 0, "2.0.0", True)


@pytest.mark.parametrize("rows, count, minimum, percentage, mostly, expected", [
    (200, 0, 0.0, 0.0, 1.0, True),
    (3, 1, 0.0, 33.33333333333333, 0.6666666666666667, True),
    (200, 5, 5, 2.5, 0.975, False),
    (200, 5, 2.5, 2.5, 0.975, True),
    (2, 3, 0.0, 150.0, 0.0, True),
    (0, 0, 0.0, 0.0, 1.0, True),
    (0, 4, 0.0, 0.0, 1.0, True),
], ids=["none", "third", "below-minimum", "at-minimum", "more-than-rows", "no-rows",
        "no-rows-with-count"])
def test_univariate_threshold_shares(rows, count, minimum, percentage, mostly, expected):
    interpreter = UnivariateThresholdInterpreter(frame(rows))
    findings, summary = interpreter.interpret({"price": anomaly(count)},
                                              min_outlier_percentage=minimum)
    assert summary["price"]["outlier_percentage"] == percentage
    assert bool(interpreter.expectations) is expected
    if expected:
        assert interpreter.expectations[0]["parameters"]["mostly"] == mostly
    flag, text = findings[0]
    assert flag is (count > 0)
    if count == 0:
        assert text == "No outliers detected in column 'price' using IQR Test."
    else:
        assert text.endswith(f"This represents {percentage:.2f}% of the total data points.")


@pytest.mark.parametrize("result, finding, expectation", [
    ({"test": "Positive Value", "test_type": "regularity", "pattern_detected": True,
      "occurence": 0.95, "lower_bound": 0, "upper_bound": None},
     (True, "Pattern detected in column 'price' using Positive Value."),
     "Expect column 'price' values to be between 0 and None based on Positive Value."),
    ({"test": "Positive Value", "test_type": "regularity", "pattern_detected": True,
      "occurence": 0.8, "lower_bound": 0},
     (False, "No clear pattern detected in column 'price' using Positive Value."), None),
    ({"test_type": "regularity", "pattern_detected": True, "occurence": 1.0},
     (True, "Pattern detected in column 'price' using Univariate Test."), None),
    ({"test_type": "regularity", "occurence": 1.0},
     (False, "No clear pattern detected in column 'price' using Univariate Test."), None),
], ids=["detected", "on-threshold", "no-bounds", "not-detected"])
def test_univariate_threshold_regularity(result, finding, expectation):
    interpreter = UnivariateThresholdInterpreter(frame(10))
    findings, summary = interpreter.interpret({"price": result})
    assert findings == [finding] and summary == {}
    assert [e["description"] for e in interpreter.expectations] == (
        [expectation] if expectation else [])
    if expectation:
        assert interpreter.expectations[0]["parameters"]["mostly"] == 1.0


def test_univariate_threshold_skips_what_it_cannot_read():
    interpreter = UnivariateThresholdInterpreter(frame(10))
    results = {"a": [1, 2], "b": {"test_type": "other", "outlier_count": 1},
               "c": {"test": "IQR Test"}, "d": {"outlier_count": 0}}
    findings, summary = interpreter.interpret(results)
    assert findings == [(False, "No outliers detected in column 'd' using Univariate Test.")]
    assert list(summary) == ["d"]
    assert interpreter.expectations == []  # "d" gives neither bound


def test_expectation_lists_are_new_on_every_call():
    interpreter = UnivariateThresholdInterpreter(frame(10))
    first = interpreter.interpret({"price": anomaly(1)}, return_expectations_only=True)
    assert first is interpreter.expectations and len(first) == 1
    second = interpreter.interpret({"other": anomaly(0)}, return_expectations_only=True)
    assert second is not first and len(first) == 1
    assert second[0]["parameters"]["column"] == "other"
    assert interpreter.interpret({}, return_expectations_only=True) == []
    assert interpreter.interpret({}) == ([], {})


def test_type_dominance():
    interpreter = TypeDominanceInterpreter(frame(5))
    results = {"share": {"dominant_type": "float", "dominant_type_percentage": 80.0},
               "low": {"dominant_type": "float", "dominant_type_percentage": 79.99},
               "third": {"dominant_type": "str", "dominant_type_percentage": 200 / 3},
               "nameless": {"dominant_type": None, "dominant_type_percentage": 100},
               "empty": {}}
    findings, summary = interpreter.interpret(results)
    assert findings == [
        (True, "Column 'share' has a dominant type 'float', representing 80.00% of the data."),
        (False, "Column 'low' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'third' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'nameless' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'empty' has no dominant type exceeding the mostly threshold.")]
    assert summary["low"] == {"dominant_type": "float", "dominant_type_percentage": 79.99}
    assert summary["empty"] == {"dominant_type": None, "dominant_type_percentage": 0}
    (expectation,) = interpreter.expectations
    assert list(expectation) == ENVELOPE
    assert expectation["parameters"] == {"column": "share", "type_list": ["float"]}
    assert expectation["description"] == (
        "Expect column 'share' to contain values of type 'float' based on Dominant Type Test.")
    assert expectation["feature_type"] == ["categorical", "numerical"]
    loose = interpreter.interpret(results, mostly_threshold=0.5)[0]
    assert loose[2] == (True, "Column 'third' has a dominant type 'str', representing 66.67% of "
                              "the data.")
    assert len(interpreter.interpret(results, mostly_threshold=0,
                                     return_expectations_only=True)) == 3


def test_missing_values():
    interpreter = MissingValuesInterpreter(frame(5))
    results = {"age": {"missing_count": 3, "no_missing_values": False},
               "id": {"missing_count": 0, "no_missing_values": True}, "x": {}}
    findings, summary = interpreter.interpret(results)
    assert findings == [(False, "Column 'age' has 3 missing values."),
                        (True, "Column 'id' has no missing values."),
                        (False, "Column 'x' has 0 missing values.")]
    assert summary["x"] == {"missing_count": 0, "no_missing_values": False}
    assert list(summary["age"]) == ["missing_count", "no_missing_values"]
    (expectation,) = interpreter.expectations
    assert list(expectation) == ["name", "type", "parameters", "number_of_datasets_required",
                                 "number_of_models_required", "description", "feature_type",
                                 "category", "version", "active"]
    assert expectation["parameters"] == {"column": "id"}
    assert expectation["description"] == "Expect the column values to not be null."
    assert expectation["name"] == "expect_column_values_to_not_be_null"


@pytest.mark.parametrize("interpreter", EXPECTATION_INTERPRETERS, ids=lambda c: c.__name__)
def test_expectation_envelopes_validate_into_entity_tests(interpreter, mixed_frame):
    from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import (
        DominantTypeTest, MissingValuesTest, PositiveValueTest)

    test = {UnivariateThresholdInterpreter: PositiveValueTest(0.5),
            TypeDominanceInterpreter: DominantTypeTest(),
            MissingValuesInterpreter: MissingValuesTest()}[interpreter]
    expectations = interpreter(mixed_frame).interpret(test.run_test(mixed_frame),
                                                      return_expectations_only=True)
    assert expectations
    for envelope in expectations:
        validated = EntityTest.model_validate(envelope)
        assert validated.name == validated.alias == envelope["name"]
        assert validated.category is Category.GREAT_EXPECTATIONS
        assert validated.feature_type == [FeatureType(kind) for kind in envelope["feature_type"]]
        assert str(validated.version) == "2.0.0" and not hasattr(validated, "type")
        assert validated.parameters == envelope["parameters"]


def test_numeric_range():
    interpreter = NumericRangeInterpreter()
    results = {"price": {"all_positive": True}, "neg": {"all_positive": False},
               "both": {"all_positive": False, "min_value": 1, "max_value": 5},
               "age": {"min_value": 0, "max_value": 120}, "half": {"min_value": 0.5},
               "skip": "not a dict"}
    findings, summary = interpreter.interpret(results)
    default = ("Assuming default range of (-10, 10). Consider validating or setting specific "
               "range bounds.")
    assert findings == [
        (True, "All values in column 'price' are positive. Consider using a cutoff threshold "
               "of >0."),
        (True, "Values in column 'age' are within the range [0, 120]. Consider filtering out "
               "values outside this range or setting new bounds if appropriate."),
        (True, "No 'all_positive' attribute or explicit min/max range found for column 'half'. "
               + default)]
    assert summary == {"price": {"all_positive": True, "recommendation": ">0"},
                       "neg": {"all_positive": False}, "both": {"all_positive": False},
                       "age": {"min_value": 0, "max_value": 120, "recommendation": "[0, 120]"},
                       "half": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}}
    assert interpreter.interpret(interpreter.results) == (findings, summary)


def test_date_range():
    median = pd.Timestamp("2020-01-01")
    lower, upper = median - pd.Timedelta(days=10950), median + pd.Timedelta(days=10950)
    late, early = pd.Timestamp("2100-01-01"), pd.Timestamp("1850-01-01")
    results = {"signup": {"outlier_values": [], "median_date": median, "lower_bound": lower,
                          "upper_bound": upper},
               "seen": {"outlier_values": [late, early, late], "median_date": median,
                        "lower_bound": lower, "upper_bound": upper, "outlier_count": 3},
               "other": {"median_date": median}, "none": None}
    findings, summary = DateRangeInterpreter().interpret(results)
    assert findings[0] == (False, "No date outliers detected in column 'signup' within the "
                                  "range of 1990-01-08 to 2049-12-24.")
    assert findings[1] == (True, "3 date outliers detected in column 'seen' outside the range of "
                                 "1990-01-08 to 2049-12-24. Unique outlier values: "
                                 "[Timestamp('2100-01-01 00:00:00'), Timestamp('1850-01-01 "
                                 "00:00:00')]. Consider adding a filter to exclude these dates "
                                 "or investigate why these dates are present.")
    assert list(summary) == ["signup", "seen"]
    assert summary["seen"] == {"outlier_count": 3, "unique_outlier_values": [late, early],
                               "median_date": median, "lower_bound": lower, "upper_bound": upper}


def test_date_range_of_a_column_without_dates(mixed_frame):
    from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import DateRangeTest

    empty = pd.DataFrame({"d": pd.to_datetime([None, None])})
    with pytest.warns(RuntimeWarning):
        results = DateRangeTest().run_test(empty)
    findings, _ = DateRangeInterpreter().interpret(results)
    assert findings == [(False, "No date outliers detected in column 'd' within the range of "
                                "NaT to NaT.")]
    with pytest.raises(KeyError):
        DateRangeInterpreter().interpret({"d": {"outlier_values": []}})


def correlations(*entries):
    return {"test": "Correlation", "method": "spearman", "correlations": [
        {"columns": columns, "correlation_value": value, "warning": abs(value) > 0.9}
        for columns, value in entries]}


@pytest.mark.parametrize("target, features, ending", [
    (None, None, ""),
    ("b", ["a", "b"], " Consider removing one of these features (a or b) from the input features "
                      "to avoid redundancy."),
    ("a", None, " Check for potential data leakage as 'a' (target variable) is highly correlated "
                "with b."),
    ("b", ["a"], " Check for potential data leakage as 'b' (target variable) is highly correlated "
                 "with a."),
    ("", [], ""),
], ids=["plain", "both-features", "target-first", "target-second", "empty"])
def test_correlation_warnings(target, features, ending):
    interpreter = CorrelationInterpreter()
    results = correlations((("a", "b"), 0.951234), (("a", "c"), 0.2))
    findings, summary = interpreter.interpret(results, target_variable=target,
                                              input_features=features)
    text = "Warning: High correlation detected between 'a' and 'b' (Correlation: 0.951)." + ending
    assert findings == [(True, text)]
    assert summary == {"high_correlations": [
        {"features": ("a", "b"), "correlation_value": 0.951234, "interpretation": text}]}
    assert interpreter.results is results


def test_correlation_of_a_test_result_and_of_nothing_flagged():
    from tamrix_helmsy.engine.anomaly_detection.detectors.multivariate_tests import CorrelationTest

    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5], "b": [-2.0, -4, -6, -8, -11], "c": [3.0, 1, 2, 5, 4]})
    findings, summary = CorrelationInterpreter().interpret(
        CorrelationTest(method="pearson").run_test(frame))
    assert [text for _, text in findings] == [
        "Warning: High correlation detected between 'a' and 'b' (Correlation: -0.996)."]
    assert CorrelationInterpreter().interpret(correlations((("a", "b"), 0.5))) == (
        [], {"high_correlations": []})


def test_feature_anomalies():
    data = pd.DataFrame({"f": [5, 5, 1, 9, 3, 4], "g": [7, 7, 7, 7, 2, 2],
                         "t": ["x", "y", "x", "z", "y", "x"], "all": [1, 2, 1, 2, 1, 2],
                         "empty": [np.nan] * 6})
    results = {
        "f": {"outlier_count": 4, "outlier_values": [5, 5, 1, 9], "outlier_indices": [10, 11, 12, 13]},
        "g": {"outlier_count": 2, "outlier_values": [7, 7], "outlier_indices": [3, 4]},
        "t": {"outlier_count": 2, "outlier_values": ["x", "y", "x"], "outlier_indices": [0, 1, 2]},
        "all": {"outlier_count": 2, "outlier_values": [1, 2], "outlier_indices": [0, 1]},
        "empty": {},
        "flat": "a flat value",
    }
    interpreter = MultivariateFeatureAnomalyInterpreter(data)
    texts, analysis = interpreter.interpret(results)
    assert texts == ["Feature 'f' has 4 outliers. Extreme outlier values: [(1,), (9,)].",
                     "Feature 'g' has 2 outliers. Extreme outlier values: [(7,), (7,)].",
                     "Feature 't' has 2 outliers. Extreme outlier values: [('x',), ('y',)]."]
    assert analysis["f"] == {"outlier_count": 4, "outlier_values": [(1,), (9,)],
                             "outlier_indices": [12, 13]}
    assert analysis["g"]["outlier_indices"] == [3, 3]
    assert analysis["t"]["outlier_indices"] == [0, 1, 2]
    assert list(analysis) == ["f", "g", "t"]


def test_feature_anomalies_edge_cases():
    data = pd.DataFrame({"f": [1.0, 2.0, 3.0], "mahalanobis": [0, 1, 2]})
    interpreter = MultivariateFeatureAnomalyInterpreter(data)
    texts, analysis = interpreter.interpret({"f": {"outlier_indices": [4]}})
    assert texts == ["No outliers detected for feature 'f'."]
    assert analysis["f"] == {"outlier_count": 0, "outlier_values": [], "outlier_indices": [4]}
    rows = interpreter.interpret({"f": {"outlier_count": 2, "outlier_values": [[2.0, 5], (1.0, 6)],
                                        "outlier_indices": ["a", "b"]}})[1]
    assert rows["f"] == {"outlier_count": 2, "outlier_values": [(1.0,), (2.0,)],
                         "outlier_indices": ["b", "a"]}
    with pytest.raises(KeyError):
        interpreter.interpret({"missing": {"outlier_count": 1}})
    interpreter.data = None
    with pytest.raises(ValueError, match=r"^No data available to interpret\.$"):
        interpreter.interpret({})
