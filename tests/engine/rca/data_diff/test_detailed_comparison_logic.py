"""Decisions on the chain results: the moments tests, each metric's evaluation at its threshold,
and the per-step decisions with the states' metadata."""

import uuid
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

logic = DetailedComparisonLogic({})


def sample(seed, shift=0.0, scale=1.0, rows=80):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"b": rng.normal(shift, scale, rows), "a": rng.normal(size=rows),
                         "target": rng.normal(size=rows), "t": ["x"] * rows})


def test_moments_significance_table():
    child, parent = sample(1, shift=3.0), sample(2)
    table = logic.diff_moments_significance(child, parent)
    assert len(table.columns) == 21 and table.columns[0] == "feature"
    assert table.feature.tolist() == ["a", "b"]
    b = table.iloc[1]
    assert b.mean_diff == pytest.approx(child.b.mean() - parent.b.mean())
    assert b.mean_significant == 1 and table.iloc[0].mean_significant == 0
    assert table.mean_significant.dtype.kind == "i"
    with_target = logic.diff_moments_significance(child, parent, exclude_col=None)
    assert with_target.feature.tolist() == ["a", "b", "target"]
    short = logic.diff_moments_significance(pd.DataFrame({"a": [1.0, 2.0, None]}),
                                            pd.DataFrame({"a": [5.0]}))
    assert short.iloc[0, 1:].tolist().count(0) == 4 and short.iloc[0].isna().sum() == 16
    assert logic.diff_moments_significance(child[["t"]], parent).shape == (0, 0)
    nullable = pd.array([1, 2, None, 4, 8, 3] * 10, dtype="Int64")
    counts = logic.diff_moments_significance(pd.DataFrame({"n": nullable}),
                                             pd.DataFrame({"n": nullable[::-1] * 2}))
    assert counts.var_p_value.notna().all() and counts.var_significant.tolist() == [1]
    series = logic.diff_moments_significance(child.b.rename("b"), parent)
    assert series.feature.tolist() == ["b"]


def test_evaluate_moments_ignores_variance_only_rows():
    table = pd.DataFrame({"feature": ["v", "m"], "mean_significant": [0, 1],
                          "var_significant": [1, 0], "skew_significant": [0, 0],
                          "kurt_significant": [0, 0]})
    triggered, details = logic.evaluate_moments(table)
    assert triggered and [d["feature"] for d in details] == ["m"]
    assert list(details[0])[:2] == ["index", "feature"] and details[0]["index"] == 1
    assert logic.evaluate_moments(table.iloc[:1]) == (False, [])
    assert logic.evaluate_moments(pd.DataFrame()) == (False, [])


def test_metric_evaluations_at_their_thresholds():
    mi = pd.Series([0.06, -0.2, 0.05, np.nan], index=list("abcd"), name="mi_diff")
    triggered, details = logic.evaluate_mi(mi, 0.05)
    assert triggered and details == [{"feature": "a", "mi_diff": 0.06},
                                     {"feature": "b", "mi_diff": -0.2}]
    corr = pd.DataFrame([[0, 0.15, -0.1], [0.9, 0, np.nan], [0.9, 0.9, 0]],
                        index=list("xyz"), columns=list("xyz"))
    assert logic.evaluate_corr(corr, 0.1) == (True, [{"feature_pair": ("x", "y"),
                                                      "corr_diff": 0.15}])
    assert logic.evaluate_corr(corr.iloc[:1, :1], 0.1) == (False, [])
    cv = pd.DataFrame({"feature": ["a", "b"], "p_value": [0.5, 0.01], "significant_10": [0, 1]})
    triggered, details = logic.evaluate_cv(cv)
    assert triggered and details == [cv.iloc[1].to_dict()]
    assert logic.evaluate_cv(cv.drop(columns="significant_10")) == (False, [])
    target = pd.DataFrame({"child_corr": [0.1, 0.5], "p_value": [0.05, 0.01]},
                          index=pd.Index(["f", "g"], name="feature"))
    triggered, details = logic.evaluate_target_corr(target, 0.05)
    assert triggered and details == [{"child_corr": 0.5, "p_value": 0.01}]
    first, second = logic.evaluate_target_corr(pd.DataFrame(), 0.05), logic.evaluate_mi(
        pd.Series(dtype=float), 0.05)
    assert first == second == (False, []) and first[1] is not second[1]


def step_state(frame, line_no):
    return SimpleNamespace(value=frame, state_id=uuid.uuid4(), line_no=line_no, state_name=None)


def test_make_decisions():
    child, parent = step_state(sample(1, shift=3.0), 12), step_state(sample(2), 10)
    results = {"training_dataset_chain": {
        0: {"child_state": child, "parent_state": parent,
            "diffs": {"moments": pd.DataFrame(), "mi": pd.DataFrame(), "corr_det": -0.2,
                      "corr_avg": 0.1, "bogus": "Unknown metric 'bogus'", "cv": pd.DataFrame(),
                      "target_corr": pd.DataFrame()}},
        1: {"child_state": parent, "info": "No parent above index 1", "diffs": {"mi": 1}}},
        "validation_dataset_chain": {}}
    decisions = DetailedComparisonLogic(results).make_decisions()
    assert decisions["validation_dataset_chain"] == {}
    assert decisions["training_dataset_chain"][1] == {"info": "No parent above index 1"}
    step = decisions["training_dataset_chain"][0]["decisions"]
    assert list(step) == ["moments", "mi", "corr_det", "corr_avg", "bogus", "cv", "target_corr"]
    moments = step["moments"]
    assert moments["triggered"] and moments["message"] == "Significant difference in moments"
    assert moments["child_metadata"] == {"uuid": str(child.state_id), "line_no": 12,
                                         "state_name": None}
    assert step["mi"]["message"] == "Metric mi not evaluated"
    assert step["bogus"] == {"triggered": False, "message": "Metric bogus not evaluated",
                             "triggered_features": [], "child_metadata": {},
                             "parent_metadata": {}}
    det = step["corr_det"]
    assert det["message"] == "Significant difference in correlation determinant"
    assert det["triggered_features"] == [{"corr_det": -0.2}]
    assert step["corr_avg"]["message"] == "OK" and step["corr_avg"]["child_metadata"] == {}
    assert step["cv"]["message"] == step["target_corr"]["message"] == "OK"
    strict = DetailedComparisonLogic(results).make_decisions(corr_threshold=0.3)
    assert strict["training_dataset_chain"][0]["decisions"]["corr_det"]["message"] == "OK"
    results["training_dataset_chain"][0]["diffs"] = {"corr_det": float("nan")}
    nan_step = DetailedComparisonLogic(results).make_decisions()["training_dataset_chain"][0]
    assert nan_step["decisions"]["corr_det"]["message"] == "OK"
