"""The data firewall: its YAML configuration, the run from tests to interpretations and
analyses, outlier recommendations, and the threshold guardian enforcing them."""

import pathlib

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.data_firewall import DataFirewall
from tamrix_helmsy.engine.anomaly_detection.data_firewall.config_parser import ConfigParser
from tamrix_helmsy.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian, DataValidationError, ThresholdGuardian)
from tamrix_helmsy.engine.anomaly_detection.detectors import univariate_tests
from tamrix_helmsy.engine.anomaly_detection.interpreters import interpreters

EXAMPLE = pathlib.Path(__file__).parents[4] / "examples" / "data_firewall.yaml"
DETECTORS = "tamrix_helmsy.engine.anomaly_detection.detectors"
INTERPRETERS = "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters"


def user_frame(n=200, seed=0):
    """A skewed column with high outliers only, a mixed-type column, two correlated columns and
    nullable and categorical columns with gaps."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "skew": np.r_[rng.exponential(1, n - 3), [40.0, 55.0, 80.0]],
        "x": x,
        "y": 2 * x + rng.normal(scale=0.01, size=n),
        "mixed": ["a", 1, None, 2.5] * (n // 4),
        "count": pd.array([None if i % 9 == 0 else i % 7 for i in range(n)], dtype="Int64"),
        "category_code": np.arange(n) % 3,
        "shop": pd.Categorical(["a", None] * (n // 2)),
        "when": pd.date_range("2024-01-01", periods=n, tz="UTC"),
    })


def write(tmp_path, text):
    path = tmp_path / "firewall.yaml"
    path.write_text(text)
    return str(path)


def test_example_configuration_runs_every_test_and_analysis():
    df = user_frame()
    firewall = DataFirewall(df, config_path=str(EXAMPLE))
    assert firewall.input_features == list(df.columns)
    assert firewall.numerical_features == ["skew", "x", "y", "count"]
    assert firewall.categorical_features == ["category_code", "shop"]
    summary = firewall.run_all_from_config()
    assert list(summary) == ["ZScoreTest", "IQRTest", "DominantTypeTest", "CorrelationTest",
                             "analyze_numerical_outlier_recommendations",
                             "analyze_type_recommendations", "analyze_correlation_results",
                             "consolidate_numerical_interpretations",
                             "analyze_overall_recommendations"]
    for test in list(summary)[:4]:
        assert list(summary[test]) == ["results", "interpretations", "summary"]
        assert summary[test]["results"] and summary[test]["interpretations"] is not None
    texts = summary["analyze_numerical_outlier_recommendations"]
    assert texts["skew"] == ("For feature 'skew': Minimum threshold for outliers: "
                             f"{df['skew'].min()}, Maximum threshold for outliers: 80.0.")
    assert texts["x"] == "For feature 'x': No outliers detected."
    assert "category_code" not in summary["consolidate_numerical_interpretations"]
    assert summary["analyze_correlation_results"] == [
        "Warning: High correlation detected between 'x' and 'y' (Correlation: 1.000). Consider "
        "removing one of these features (x or y) from the input features to avoid redundancy."]
    types = summary["analyze_type_recommendations"]
    assert types["x"] == "Feature 'x' has consistent type 'float'. No type-related issues detected."
    overall = summary["analyze_overall_recommendations"]
    assert overall == (list(texts.values()) + summary["analyze_correlation_results"]
                       + list(types.values()))

    # The guardian built from those texts passes the very frame and rejects a pushed copy.
    guardian = firewall.create_data_guardian(ThresholdGuardian, texts)
    assert guardian.data is df
    pushed = df.copy()
    pushed["skew"] = pushed["skew"] * 10
    pushed.loc[0, "skew"] = -1.0
    with pytest.raises(DataValidationError) as caught:
        ThresholdGuardian(pushed).apply_recommendations(texts)
    lines = str(caught.value).split("\n")
    assert lines[0] == "Data validation failed:" and len(lines) == 3
    assert lines[1] == f"Feature 'skew' has values below the minimum threshold of {df['skew'].min()}."
    assert lines[2] == "Feature 'skew' has values above the maximum threshold of 80.0."


def test_parser_builds_objects_in_configuration_order(tmp_path):
    path = write(tmp_path, """
tests:
  - name: ZScoreTest
    parameters: {threshold: 2.0}
  - name: MissingValuesTest
  - name: ZScoreTest
    parameters: {threshold: 4.0, test_type: regularity}
interpreters:
  - name: UnivariateThresholdInterpreter
    test: IQRTest
    tests: [ZScoreTest]
  - name: CorrelationInterpreter
    tests: [ZScoreTest, MissingValuesTest]
""")
    parser = ConfigParser(path)
    tests = parser.initialize_tests()
    assert list(tests) == ["ZScoreTest", "MissingValuesTest"]
    assert tests["ZScoreTest"].threshold == 4.0
    assert isinstance(tests["MissingValuesTest"], univariate_tests.MissingValuesTest)
    frame = user_frame(20)
    built = parser.initialize_interpreters(frame)
    assert isinstance(built["UnivariateThresholdInterpreter"],
                      interpreters.UnivariateThresholdInterpreter)
    assert isinstance(built["CorrelationInterpreter"], interpreters.CorrelationInterpreter)
    assert parser.get_test_interpreter_mapping() == {
        "IQRTest": "UnivariateThresholdInterpreter", "ZScoreTest": "CorrelationInterpreter",
        "MissingValuesTest": "CorrelationInterpreter"}


@pytest.mark.parametrize("text, error, message", [
    ("tests:\n  - name: NoSuchTest\n", ValueError,
     "^Test class 'NoSuchTest' not found. Please ensure it is correctly defined.$"),
    # Names a scope binds but that are no test class: helpers, the contract, imported modules.
    ("tests:\n  - name: clean_rules\n", ValueError, "^Test class 'clean_rules' not found"),
    ("tests:\n  - name: BaseTest\n", ValueError, "^Test class 'BaseTest' not found"),
    ("interpreters:\n  - name: NoSuchInterpreter\n", ValueError,
     "^Interpreter class 'NoSuchInterpreter' not found. Please ensure it is correctly defined.$"),
    ("interpreters:\n  - name: rule_to_logical_expression\n", ValueError,
     "^Interpreter class 'rule_to_logical_expression' not found"),
    ("recommendations:\n  summarise_everything: {}\n", ValueError,
     "^Recommendation function 'summarise_everything' not found in DataFirewall class. "
     "Please ensure it is correctly defined.$"),
    ("", AttributeError, None),
    ("tests:\n  - name: 5\n", TypeError, None),
    ("tests:\n  - parameters: {}\n", KeyError, None),
], ids=["unknown-test", "helper-function", "abstract-contract", "unknown-interpreter",
        "interpreter-module-helper", "unknown-recommendation", "empty-file", "numeric-name",
        "no-name"])
def test_parser_rejects_what_it_cannot_build(tmp_path, text, error, message):
    with pytest.raises(error, match=message) as caught:
        ConfigParser(write(tmp_path, text))
    if error is ValueError and "class" in (message or "") and "Recommendation" not in message:
        assert isinstance(caught.value.__cause__, ImportError)
        assert (DETECTORS in str(caught.value.__cause__)
                or INTERPRETERS in str(caught.value.__cause__))


def test_parser_reads_yaml_safely(tmp_path):
    import yaml
    path = write(tmp_path, "tests: !!python/object/apply:os.getcwd []\n")
    with pytest.raises(yaml.YAMLError):
        ConfigParser(path)
    with pytest.raises(OSError):
        ConfigParser(str(tmp_path / "missing.yaml"))


def test_run_errors_name_the_configuration_fault(tmp_path):
    df = user_frame(40)
    with pytest.raises(ValueError, match="^No config path supplied to interpreter.$"):
        DataFirewall(df).run_all_from_config()
    unmapped = write(tmp_path, "tests:\n  - name: IQRTest\n")
    with pytest.raises(ValueError, match="^No interpreter found for test 'IQRTest' or "
                                         "interpreter 'None' is missing in configuration.$"):
        DataFirewall(df, config_path=unmapped).run_all_from_config()
    # An attribute of the firewall that is no analysis cannot be called from a file.
    calls_init = write(tmp_path, "recommendations:\n  __init__:\n    interpreters: []\n")
    with pytest.raises(ValueError, match="^Recommendation function '__init__' not found in "
                                         "DataFirewall class.$"):
        DataFirewall(df, config_path=calls_init).run_all_from_config()
    missing = write(tmp_path, "recommendations:\n  consolidate_numerical_interpretations:\n"
                              "    interpreters: [Ghost]\n")
    with pytest.raises(ValueError, match=r"^Interpreters \{'Ghost'\} not found. Please check"):
        DataFirewall(df, config_path=missing).run_all_from_config()


class Holding(interpreters.UnivariateThresholdInterpreter):
    def __init__(self, data, results):
        super().__init__(data)
        self.results = results


def test_outlier_thresholds_cover_the_ordinary_values():
    df = pd.DataFrame({"low_side": [1.0, 2.0, 3.0, 4.0, -50.0], "both": [-9, 1, 2, 3, 9],
                       "name1e5": [1.0, 2.0, 3.0, 4.0, 1e20]})
    firewall = DataFirewall(df)
    first = Holding(df, {"low_side": {"outlier_values": [-50.0], "outlier_count": 1},
                         "both": {"outlier_values": [-9, 9], "outlier_count": 2},
                         "name1e5": {"outlier_values": [1e20], "outlier_count": 1}})
    second = Holding(df, {"both": {"outlier_values": [3], "outlier_count": 3}})
    merged = firewall.consolidate_numerical_interpretations([first, second, "not one"])
    assert merged["both"]["outlier_count"] == 5 and merged["both"]["outlier_values"] == [-9, 9]
    texts = firewall.analyze_numerical_outlier_recommendations([first, second])
    assert texts["low_side"].endswith("Minimum threshold for outliers: -50.0, "
                                      "Maximum threshold for outliers: 4.0.")
    assert texts["both"].endswith("Minimum threshold for outliers: -9, "
                                  "Maximum threshold for outliers: 9.")
    assert texts["name1e5"].endswith("Minimum threshold for outliers: 1.0, "
                                     "Maximum threshold for outliers: 1e+20.")
    firewall.create_data_guardian(ThresholdGuardian, texts)
    # A summary given as a dictionary is read as it stands.
    assert firewall.analyze_numerical_outlier_recommendations(
        {"z": {"outlier_values": [3.5, -2]}, "w": {}}) == {
        "z": "For feature 'z': Minimum threshold for outliers: -2, "
             "Maximum threshold for outliers: 3.5.",
        "w": "For feature 'w': No outliers detected."}
    assert firewall.analyze_numerical_outlier_recommendations((first,)) == {}


@pytest.mark.parametrize("text, bounds", [
    ("For feature 'income': Minimum threshold for outliers: 12.5, "
     "Maximum threshold for outliers: 980.0.", {"min": 12.5, "max": 980.0}),
    ("For feature 'col2024': Minimum threshold for outliers: 1e-05, "
     "Maximum threshold for outliers: 1e+16.", {"min": 1e-05, "max": 1e16}),
    ("For feature 'x7': No outliers detected.", {}),
    ("values below 5 or above 10", {"min": 5.0, "max": 5.0}),
    ("values must be BETWEEN 3 and 8", {"min": 3.0, "max": 8.0}),
    ("minimum threshold 1 and maximum threshold 2", {}),
    ("Minimum threshold -7.5, Maximum threshold .5", {"min": -7.5, "max": 0.5}),
], ids=["firewall-text", "digits-and-exponents", "no-outliers-digit-name", "below-and-above",
        "between", "lower-case-labels", "signs"])
def test_guardian_reads_bounds(text, bounds):
    assert ThresholdGuardian(pd.DataFrame())._parse_thresholds(text) == bounds


def test_guardian_lists_every_crossed_bound():
    df = pd.DataFrame({"income": pd.array([12.5, None, 980.0], dtype="Float64"),
                       "age": [12.0, 50.0, 1000.0]})
    texts = {f: f"For feature '{f}': Minimum threshold for outliers: 12.5, "
                "Maximum threshold for outliers: 980.0." for f in ("income", "age", "absent")}
    guardian = ThresholdGuardian(df)
    guardian.apply_recommendations({"income": texts["income"], "absent": texts["absent"]})
    guardian.apply_recommendations({})
    with pytest.raises(DataValidationError) as caught:
        guardian.apply_recommendations(texts)
    assert str(caught.value) == (
        "Data validation failed:\n"
        "Feature 'age' has values below the minimum threshold of 12.5.\n"
        "Feature 'age' has values above the maximum threshold of 980.0.")
    assert issubclass(DataValidationError, Exception)
    with pytest.raises(TypeError):
        BaseDataGuardian(df)


class Ranges(interpreters.NumericRangeInterpreter):
    def interpret(self, results):
        return [(True, "kept"), (False, "dropped too")], {"n": 2}


@pytest.mark.parametrize("share, text", [
    (70, "Feature 'f' has mixed types: ['int', 'str']. The data types are fairly balanced, "
         "consider treating 'f' as a categorical variable."),
    (70.01, "Feature 'f' has a dominant type 'int' appearing in 70.01% of the data. Consider "
            "adding a type conformity test to ensure all values in 'f' match the 'int' type."),
], ids=["balanced", "dominant"])
def test_type_texts(share, text):
    firewall = DataFirewall(user_frame(8))
    info = {"is_mixed_type": True, "dominant_type": "int", "unique_types": ["int", "str"],
            "dominant_type_percentage": share}
    assert firewall.analyze_type_recommendations({"f": info}) == {"f": text}
    assert firewall.analyze_type_recommendations({"g": {}}) == {
        "g": "Feature 'g' has consistent type 'None'. No type-related issues detected."}


def test_analyses_read_interpreters_and_dates():
    firewall = DataFirewall(user_frame(8))
    date = interpreters.DateRangeInterpreter()
    date.results = {"when": {"outlier_count": 2, "lower_bound": pd.Timestamp("2023-01-31"),
                             "upper_bound": pd.Timestamp("2024-02-01 10:00", tz="UTC")},
                    "fine": {"outlier_count": 0}}
    assert firewall.analyze_date_results([date]) == [
        "Warning: 2 outliers detected in 'when'. Dates should be between 2023-01-31 and "
        "2024-02-01."]
    first, last = interpreters.CorrelationInterpreter(), interpreters.CorrelationInterpreter()
    last.results = {"correlations": [
        {"columns": ("a", "b"), "correlation_value": -0.95371, "warning": True},
        {"columns": ("a", "c"), "correlation_value": 0.99}]}
    assert firewall.analyze_correlation_results([first, last])[0].startswith(
        "Warning: High correlation detected between 'a' and 'b' (Correlation: -0.954).")
    for wrong, name in [((first,), "tuple"), ([{"x": 1}], "dict"),
                        (interpreters.TypeDominanceInterpreter(user_frame(8)),
                         "TypeDominanceInterpreter")]:
        with pytest.raises(AttributeError, match=f"^The provided interpreter '{name}' does not "
                                                 "have a 'results' attribute.$"):
            firewall.analyze_type_recommendations(wrong)
    ranges = Ranges()
    ranges.results = {}
    assert firewall.analyze_numeric_range_recommendations(ranges) == ["kept", "dropped too"]
    assert firewall.analyze_overall_recommendations([date, last, ranges, first]) == (
        firewall.analyze_correlation_results(last) + firewall.analyze_date_results(date)
        + ["kept", "dropped too"])


@pytest.mark.parametrize("text, error", [
    ("tests:\n  - name: IQRTest\n    parameters:\n", TypeError),
    ("tests:\n  - name: DominantTypeTest\n    parameters: {test_type: anomaly}\n", TypeError),
    ("tests:\n  - name: PositiveValueTest\n    parameters: {pattern_threshold: 2}\n", ValueError),
], ids=["empty-parameters", "unknown-keyword", "rejected-value"])
def test_parameters_fail_when_the_tests_are_built(tmp_path, text, error):
    parser = ConfigParser(write(tmp_path, text))
    with pytest.raises(error):
        parser.initialize_tests()
