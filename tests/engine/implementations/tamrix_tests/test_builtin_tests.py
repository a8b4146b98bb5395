"""The registry of built-in tests, the data-pattern test with its rule check, and the z-score
test."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.implementations.tamrix_tests import TAMRIX_TEST_MAPPING
from tamrix_helmsy.engine.implementations.tamrix_tests.tests.pandas_logic_test import (
    PandasLogicTest,
)
from tamrix_helmsy.engine.implementations.tamrix_tests.tests.z_score import ZScore
from tamrix_helmsy.engine.interfaces.tamrix_tests.base_test import TamrixV2Test


def test_registry_holds_one_shared_instance_per_test():
    assert list(TAMRIX_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    assert isinstance(TAMRIX_TEST_MAPPING["z_score"], ZScore)
    assert isinstance(TAMRIX_TEST_MAPPING["pandas_logic_test"], PandasLogicTest)
    assert all(isinstance(t, TamrixV2Test) for t in TAMRIX_TEST_MAPPING.values())
    from tamrix_helmsy.engine.entities.test_config import EntityTest

    config = EntityTest(name="z_score", category="univariate", parameters={},
                        number_of_datasets_required=1, number_of_models_required=0,
                        description="", feature_type=[], version="1.0.0", active=True)
    assert config.test is TAMRIX_TEST_MAPPING["z_score"]
    with pytest.raises(KeyError, match="unknown"):
        config.model_copy(update={"alias": "unknown"}).test


# --- data-pattern test ----------------------------------------------------------------------


def test_rule_violations_are_reported_row_by_row(make_state, caplog):
    frame = pd.DataFrame({"age": [10, 40, 50, 20], "adult": [False, True, False, True]},
                         index=[7, 8, 9, 10])
    rule = "not (age >= 18) or (adult == True)"
    with caplog.at_level(logging.INFO):
        segments, issues, summary = PandasLogicTest()(dataset=make_state(frame), rule_logic=rule,
                                                      ignored=1)
    assert "Found 1 rows which violate data pattern." in caplog.messages
    assert segments.to_dict("records") == [{
        "name": "global", "business_rule": rule, "mask": [], "tags": set(), "is_global": True,
        "number_of_samples": 4, "total_number_of_samples": 0, "raw_business_rule": None,
        "parent_segment_business_rule": None}]
    assert len(issues) == 1
    issue = issues.iloc[0]
    assert (issue["name"], issue["feature"], issue["segment"]) == (
        "Data Pattern Violation", "all", "global")
    assert issue["threshold"] == (1.0, 1.0) and math.isnan(issue["metric_value"])
    assert issue["record"] == str((9, frame.loc[9]))
    row = summary.iloc[0]
    assert (row["total_issues_tested"], row["issues_found"], row["threshold"]) == (4, 1, (1.0, 1.0))


def test_no_violation_and_an_empty_frame(make_state):
    _, issues, summary = PandasLogicTest()(dataset=make_state(pd.DataFrame({"a": [1, 2]})),
                                           rule_logic="a > 0")
    assert issues.shape == (0, 0) and summary.iloc[0]["issues_found"] == 0
    segments, issues, summary = PandasLogicTest()(
        dataset=make_state(pd.DataFrame({"a": pd.Series([], dtype=float)})), rule_logic="a > 0")
    assert segments.iloc[0]["number_of_samples"] == 0 and issues.empty
    assert summary.iloc[0][["total_issues_tested", "issues_found"]].tolist() == [0, 0]


def test_issue_rows_stop_at_the_limit_while_the_summary_counts_every_row(make_state,
                                                                       monkeypatch):
    import tamrix_helmsy.core.issues as issues_module

    monkeypatch.setattr(issues_module, "DEFAULT_ISSUE_LIMIT", 3)
    frame = pd.DataFrame({"a": range(10)})
    _, issues, summary = PandasLogicTest()(dataset=make_state(frame), rule_logic="a < 0")
    assert len(issues) == 3
    assert summary.iloc[0]["issues_found"] == 10


@pytest.mark.parametrize("rule", [
    "a > 1 and b == 'x'",
    "`col with space` in [1, 2, 3] or not (a <= -2.5e3)",
    "(b not in ('x', \"y\",)) | ((a + 1) * 2 // 3 % 4 ** 2 >= 1)",
    "~(c > 0) & (a != 2)",
    "not (a == 1 and b == 'x') or (c == 3)",
    "1 < a < 5 or flag == True",
], ids=["plain", "quoted-and-list", "arithmetic", "bitwise", "mined-form", "chained"])
def test_rules_of_the_grammar_run(make_state, rule):
    frame = pd.DataFrame({"a": [1, 2, 6], "b": ["x", "y", "z"], "c": [3, 0, -1],
                          "col with space": [1, 5, 9], "flag": [True, False, False]})
    _, _, summary = PandasLogicTest()(dataset=make_state(frame), rule_logic=rule)
    assert summary.iloc[0]["total_issues_tested"] == 3


@pytest.mark.parametrize("rule", [
    "a.__class__ == 1",
    "__import__('os').system('true')",
    "a[0] > 1",
    "@secret > 1",
    "a == 1 or `x`.real",
    "lambda: 1",
    "a is None",
    "a = 1",
    "(a > 1",
    "",
    "a > 1.5.real",
    "[a, b] == 1",
    "f'{a}' == 1",
    "(" * 300 + "a" + ")" * 300,
], ids=["attribute", "call", "subscript", "at-name", "quoted-attribute", "lambda", "is",
        "assignment", "unbalanced", "empty", "number-attribute", "list-of-names", "f-string",
        "deep"])
def test_hostile_rules_are_refused_before_any_query(make_state, rule, monkeypatch):
    calls = []
    monkeypatch.setattr(pd.DataFrame, "query", lambda *a, **k: calls.append(a))
    with pytest.raises(ValueError, match="plain condition over columns"):
        PandasLogicTest()(dataset=make_state(pd.DataFrame({"a": [1]})), rule_logic=rule)
    assert calls == []


def test_a_rule_that_is_not_text_is_refused(make_state):
    with pytest.raises(ValueError, match="must be text"):
        PandasLogicTest()(dataset=make_state(), rule_logic=None)


def test_a_missing_column_fails_in_the_query(make_state):
    with pytest.raises(Exception, match="nope"):
        PandasLogicTest()(dataset=make_state(pd.DataFrame({"a": [1]})), rule_logic="nope > 1")


# --- z-score test ---------------------------------------------------------------------------


def test_outliers_per_numeric_column(make_state):
    frame = pd.DataFrame({
        "x": [1.0] * 19 + [100.0],
        "flat": [5] * 20,
        "text": ["a"] * 20,
        "flag": [False] * 19 + [True],
        "one": [np.nan] * 19 + [1.0],
    })
    segments, issues, summary = ZScore()(dataset=make_state(frame), threshold=2)
    assert segments is None
    assert issues.to_dict("records") == [
        {"name": "z score outlier", "feature": "x", "value": [100.0]},
        {"name": "z score outlier", "feature": "flag", "value": [True]},
    ]
    assert summary["features"].tolist() == [{"x"}, {"flat"}, {"flag"}, {"one"}]
    assert summary["issues_found"].tolist() == [1, 0, 1, 0]
    assert set(summary["total_issues_tested"]) == {20} and set(summary["threshold"]) == {2}
    assert list(summary.columns) == ["name", "metric", "measure", "features", "segments",
                                     "total_issues_tested", "issues_found", "threshold"]


def test_the_threshold_itself_is_not_an_outlier(make_state):
    frame = pd.DataFrame({"v": [0.0] * 19 + [1.0]})
    z = ((frame["v"] - frame["v"].mean()) / frame["v"].std()).iloc[-1]
    _, issues, _ = ZScore()(dataset=make_state(frame), threshold=z)
    assert issues.empty
    _, issues, _ = ZScore()(dataset=make_state(frame), threshold=z - 1e-9)
    assert issues.iloc[0]["value"] == [1.0]


def test_text_only_frames_and_unknown_arguments(make_state):
    _, issues, summary = ZScore()(dataset=make_state(pd.DataFrame({"t": ["a"]})))
    assert issues.shape == (0, 0) and summary.shape == (0, 0)
    with pytest.raises(TypeError):
        ZScore()(dataset=make_state(), threshold=3.0, features=["x"])
    assert ZScore._get_relevant_columns(pd.DataFrame({"a": [1], "b": ["x"], "c": [True]})) == [
        "a", "c"]
