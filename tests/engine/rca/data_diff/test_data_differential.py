"""Statistics of one frame and child-minus-parent differences: moments, mutual information,
correlation structure, coefficient of variation and target correlation, on frames with the
column kinds users load."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import kurtosis, norm, skew
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

from tamrix_helmsy.engine.rca.data_diff.data_differential import DataDifferential as DD


def numbers(seed=0, rows=60):
    rng = np.random.default_rng(seed)
    x = rng.normal(10, 2, rows)
    return pd.DataFrame({"x": x, "y": 2 * x + rng.normal(0, 1, rows),
                         "z": rng.uniform(1, 5, rows), "target": x + rng.normal(0, 0.5, rows)})


def mixed(rows=60):
    """Numbers beside nullable, categorical, text-with-None and date columns."""
    frame = numbers(rows=rows)
    frame["count"] = pd.array([i % 7 if i % 9 else None for i in range(rows)], dtype="Int64")
    frame["ratio"] = pd.array([i / 10 if i % 11 else None for i in range(rows)], dtype="Float64")
    frame["flag"] = pd.array([bool(i % 2) for i in range(rows)], dtype="boolean")
    frame["sex"] = ["female" if i % 3 else "male" for i in range(rows)]
    frame["note"] = [None if i % 5 == 0 else f"n{i}" for i in range(rows)]
    frame["grade"] = pd.Categorical(["a", "b", "c"] * (rows // 3), ordered=True)
    frame["when"] = pd.date_range("2024-01-01", periods=rows, tz="UTC")
    return frame


# Moments ---------------------------------------------------------------------------------


def test_moments_per_numeric_column():
    frame = pd.DataFrame({"a": [1.0, 2.0, 4.0, 8.0], "one": [7, None, None, None],
                          "none": [np.nan] * 4, "b": [True, False, True, True],
                          "t": list("wxyz")})
    table = DD.calc_moments(frame)
    assert table.index.name == "feature" and list(table.columns) == ["mean", "var", "skew", "kurt"]
    assert list(table.index) == ["a", "one", "none"]
    a = frame["a"].to_numpy()
    assert table.loc["a"].tolist() == pytest.approx(
        [a.mean(), a.var(ddof=1), skew(a, bias=False), kurtosis(a, fisher=False, bias=False)])
    assert table.loc["one", "mean"] == 7 and table.loc["one", ["var", "skew", "kurt"]].isna().all()
    assert table.loc["none"].isna().all()
    assert list(DD.calc_moments(frame, exclude_col="a").index) == ["one", "none"]
    for ignored in ("t", "absent", ""):
        assert list(DD.calc_moments(frame, exclude_col=ignored).index) == ["a", "one", "none"]
    assert DD.calc_moments(frame.iloc[:0]).shape == (0, 0)
    only_text = DD.calc_moments(frame[["t"]])
    assert only_text.empty and list(only_text.columns) == ["mean", "var", "skew", "kurt"]


def test_moments_of_nullable_columns_skip_missing_values():
    table = DD.calc_moments(mixed())
    assert {"count", "ratio"} <= set(table.index) and "flag" not in table.index
    assert table.loc["count", "mean"] == pytest.approx(mixed()["count"].dropna().astype(float).mean())


def test_moment_differences():
    child, parent = numbers(1), numbers(2)
    table = DD.diff_moments(child, parent, exclude_col="target")
    assert table.index.names == ["feature", "moment"] and list(table.columns) == ["diff"]
    assert list(table.index[:4]) == [("x", m) for m in ("mean", "var", "skew", "kurt")]
    assert table.loc[("y", "mean"), "diff"] == pytest.approx(child.y.mean() - parent.y.mean())
    same = DD.diff_moments(child, child)
    assert (same["diff"] == 0).all()
    grown = DD.diff_moments(child.assign(new=1.5 * child.x), child)
    assert grown.loc["new", "diff"].isna().all() and (grown.drop(index="new")["diff"] == 0).all()
    assert DD.diff_moments(child, child.iloc[:0])["diff"].isna().all()
    both_empty = DD.diff_moments(child.iloc[:0], child.iloc[:0])
    assert both_empty.empty and both_empty.index.names == ["feature", "moment"]


# Mutual information ------------------------------------------------------------------------


def test_mi_matches_the_estimator_on_numeric_frames_and_is_repeatable():
    frame = numbers()
    mi = DD.calc_mi(frame)
    expected = mutual_info_regression(frame[["x", "y", "z"]], frame["target"], random_state=0)
    assert mi.name == "MI" and list(mi.index) == ["x", "y", "z"]
    np.testing.assert_allclose(mi.to_numpy(), expected)
    pd.testing.assert_series_equal(DD.calc_mi(frame), mi)
    assert DD.calc_mi(frame, label_col="absent").empty
    assert DD.calc_mi(frame[["target"]]).empty


def test_mi_of_a_captured_frame_with_text_and_missing_values():
    frame = mixed()
    mi = DD.calc_mi(frame)
    assert list(mi.index) == [c for c in frame.columns if c != "target"]
    assert mi[["sex", "note", "grade", "when"]].isna().all()
    usable = ["x", "y", "z", "count", "ratio", "flag"]
    assert mi[usable].notna().all()
    rows = frame[usable].notna().all(axis=1)
    expected = mutual_info_regression(frame.loc[rows, usable].astype(float),
                                      frame.loc[rows, "target"], random_state=0)
    np.testing.assert_allclose(mi[usable].to_numpy(), expected)


def test_a_text_label_is_coded_by_category():
    frame = numbers()
    frame["label"] = np.where(frame.x > 10, "high", "low")
    mi = DD.calc_mi(frame.drop(columns="target"), label_col="label")
    expected = mutual_info_classif(frame[["x", "y", "z"]], frame.label == "low", random_state=0)
    np.testing.assert_allclose(mi.to_numpy(), expected)
    digits = frame.assign(label=np.where(frame.x > 10, "1", "0")).drop(columns="target")
    np.testing.assert_allclose(DD.calc_mi(digits, label_col="label").to_numpy(), expected)


def test_mi_differences():
    child, parent = numbers(1), numbers(2).assign(old=np.arange(60.0))
    diff = DD.diff_mi(child, parent)
    assert diff.name == "mi_diff" and diff.dtype == float
    assert diff["old"] == pytest.approx(-DD.calc_mi(parent)["old"])
    assert diff["x"] == pytest.approx(DD.calc_mi(child)["x"] - DD.calc_mi(parent)["x"])
    assert DD.diff_mi(mixed(), mixed())[["sex", "x"]].tolist() == [0.0, 0.0]


# Correlation structure -----------------------------------------------------------------------


def test_correlation_matrix_difference_and_determinant():
    child, parent = numbers(1), numbers(2).drop(columns="z").assign(w=np.arange(60.0))
    diff = DD.diff_corr_matrix(child, parent, exclude_col="target")
    assert list(diff.index) == list(diff.columns) == ["w", "x", "y", "z"]
    assert diff.loc["z"].isna().all() and diff.loc["w"].isna().all()
    assert diff.loc["x", "x"] == 0
    assert math.isnan(DD.calc_corr_det_val(child.iloc[:0]))
    assert DD.calc_corr_det_val(child[["x"]]) == 1.0
    assert math.isnan(DD.calc_corr_det_val(child.assign(c=1.0)))
    assert DD.diff_corr_det(child, child) == 0.0
    det = DD.diff_corr_det(child, parent)
    assert isinstance(det, float)
    assert det == pytest.approx(abs(np.linalg.det(child.corr()) - np.linalg.det(parent.corr())))


@pytest.mark.parametrize("name", ["compute_corr_avg_distance", "calc_corr_avg_distance",
                                  "diff_corr_avg_distance"])
def test_average_correlation_distance(name):
    distance = getattr(DD, name)
    child = numbers(1)
    assert distance(child[["x"]], child) == 0.0
    assert distance(child, child) == 0.0
    # A column that appears, goes or is constant leaves only its own pairs out.
    parent = numbers(2)
    shared = np.abs(child.corr() - parent.corr()).to_numpy()[~np.eye(4, dtype=bool)].mean()
    assert distance(child, parent) == pytest.approx(shared)
    assert distance(child.assign(new=np.arange(60.0)), parent) == pytest.approx(shared)
    assert distance(child, parent.assign(const=1.0)) == pytest.approx(shared)
    assert math.isnan(distance(child[["x", "y"]], parent[["z", "target"]]))


# Coefficient of variation and target correlation ----------------------------------------------


def cv_row(frame, feature):
    row = frame.set_index("feature").loc[feature]
    return row.to_dict()


def test_cv_table():
    child = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [2.0, 4.0, 6.0, 8.0],
                          "zero": [-1.0, 1.0, -1.0, 1.0], "neg": [-1.0, -2.0, -3.0, -4.0],
                          "two": [1.0, 3.0, None, None], "one": [1.0, None, None, None],
                          "t": list("abcd"), "target": [1.0, 5.0, 2.0, 9.0]})
    parent = child.assign(a=[1.0, 5.0, 9.0, 20.0])
    table = DD.diff_cv(child, parent, exclude_col="target")
    assert list(table.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat",
                                   "p_value", "significant_10"]
    assert table.feature.tolist() == ["a", "b", "neg", "two", "zero"]
    b = cv_row(table, "b")
    assert (b["z_stat"], b["p_value"], b["significant_10"]) == (0.0, 1.0, 0)
    a = cv_row(table, "a")
    cv_c, cv_p = child.a.std() / child.a.mean(), parent.a.std() / parent.a.mean()
    z = (np.log(cv_c) - np.log(cv_p)) / np.sqrt(1 / 6 + 1 / 6)
    assert a["z_stat"] == pytest.approx(z) and a["p_value"] == pytest.approx(2 * norm.sf(abs(z)))
    assert a["significant_10"] == int(a["p_value"] < 0.1)
    for untestable in ("zero", "neg"):
        row = cv_row(table, untestable)
        assert np.isnan([row["cv_diff"], row["z_stat"], row["p_value"]]).all()
        assert row["significant_10"] == 0
    assert cv_row(table, "neg")["cv_child"] < 0
    assert "target" in DD.diff_cv(child, parent, exclude_col="").feature.tolist()
    assert DD.diff_cv(child.iloc[:0], parent).shape == (0, 0)


def test_target_correlation_table():
    rng = np.random.default_rng(3)
    target = rng.normal(size=40)
    child = pd.DataFrame({"target": target, "f": target + rng.normal(size=40),
                          "g": rng.normal(size=40), "const": 1.0})
    child.loc[::4, "g"] = np.nan
    parent = child.assign(f=rng.normal(size=40))
    table = DD.diff_target_corr_fisher(child, parent)
    assert table.index.name == "feature"
    assert list(table.columns) == ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value",
                                   "n_child", "n_parent"]
    assert table.loc["const"][["z_stat", "p_value"]].isna().all()
    f = table.loc["f"]
    z_diff = np.arctanh(f.child_corr) - np.arctanh(f.parent_corr)
    assert f.z_diff == pytest.approx(z_diff)
    assert f.z_stat == pytest.approx(z_diff / np.sqrt(2 / 37))
    assert table.loc["g", "n_child"] == 30
    assert DD.diff_target_corr_fisher(child, parent.drop(columns="target")).shape == (0, 0)
    few = DD.diff_target_corr_fisher(child.iloc[:3], parent)
    assert few.shape == (0, 0)
