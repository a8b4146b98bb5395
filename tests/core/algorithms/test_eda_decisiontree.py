"""The demographic segmentation tree: growth, scores, names and the demographic summary."""

import logging
import sys

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from tamrix_helmsy.core.algorithms.eda_decisiontree import (
    BaseEDADecisionTree, TamrixBaseEDADecisionTree, TamrixEDADecisionTree)

SUMMARY_COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


class Counting:
    """ks_2samp as a plain metric (so the tree calls it for every side), counting the calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((len(a), len(b)))
        result = ks_2samp(a, b)
        return result.statistic, result.pvalue


def planted(n=400, seed=0):
    """Sex, region and age with a target shifted for women under 40."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["F", "M"], n), "region": rng.choice(list("abcde"), n),
                      "age": rng.integers(18, 80, n).astype(float)})
    y = pd.Series(rng.normal(size=n))
    y[(x["sex"] == "F") & (x["age"] < 40)] += 1.2
    return x, y


def mixed_kinds(n=240, seed=4):
    """The column kinds users load: text with None, category, nullable numbers with NA, datetimes
    kept out, two-valued text, and a continuous target shifted in one segment."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(np.array(["red", "green", "blue", None], dtype=object), n)
    grade = pd.array(rng.integers(1, 4, n), dtype="Int64")
    grade[::13] = pd.NA
    size = pd.array(rng.normal(size=n), dtype="Float64")
    size[::11] = pd.NA
    x = pd.DataFrame({"colour": colour,
                      "band": pd.Categorical(rng.choice(["lo", "mid", "hi"], n),
                                             categories=["lo", "mid", "hi"], ordered=True),
                      "grade": grade, "size": size,
                      "sex": rng.choice(["female", "male"], n)})
    y = pd.Series(rng.normal(size=n))
    y[(colour == "red") & (x["sex"] == "female").to_numpy()] += 1.5
    return x, y


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def shape(tree):
    return [(n.segment_name, n.split_column, str(n.split_item), n.number_of_samples,
             float(n.score), float(n.significance)) for n in walk(tree)]


def test_classes_and_abstract_bases():
    assert issubclass(TamrixEDADecisionTree, TamrixBaseEDADecisionTree)
    assert issubclass(TamrixBaseEDADecisionTree, BaseEDADecisionTree)
    x, y = planted(50)
    for abstract in (BaseEDADecisionTree, TamrixBaseEDADecisionTree):
        with pytest.raises(TypeError):
            abstract(x, y)


def test_the_root_holds_every_row_and_children_are_named_by_their_conditions():
    x, y = planted()
    tree = TamrixEDADecisionTree(x, y, categorical=["sex", "region"], continuous=["age"],
                                 max_depth=2, min_samples=30)
    assert tree.number_of_samples == len(x) and tree.number_of_features == 3
    assert (tree.score, tree.significance) == (0.0, 1.0)  # the target against itself
    assert tree.config["threshold"] == 0.05 and tree.config["distance_metric"] is ks_2samp
    assert set(tree.config["cat_sets"]) == {"sex", "region"}
    first, second = tree.children
    assert type(first) is TamrixEDADecisionTree and first.depth == 1
    assert np.array_equal(first.mask | second.mask, tree.mask)
    assert not (first.mask & second.mask).any()
    label = x.columns[tree.split_column]
    symbols = ("==", "!=") if label in ("sex", "region") else ("<=", ">")
    assert [c.segment_name.split(" ")[1] for c in tree.children] == list(symbols)
    for child in tree.children:
        assert child.segment_name.startswith(f"{label} {child.segment_name.split(' ')[1]} ")
        assert len(child.x_mask) == child.number_of_samples == len(child.y_mask)
        for grandchild in child.children:
            assert grandchild.segment_name.startswith(child.segment_name + " and ")
            assert grandchild.isleaf() and grandchild.depth == 2


def test_small_roots_stay_leaves():
    x, y = planted(40)
    tree = TamrixEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], min_samples=41)
    assert tree.isleaf() and tree.split_column is None and tree.split_item is None


@pytest.mark.parametrize("frame", [planted, mixed_kinds], ids=["planted", "mixed-kinds"])
def test_native_scoring_grows_the_tree_a_plain_metric_grows(frame):
    x, y = frame()
    kinds = ({"categorical": ["sex", "region"], "continuous": ["age"]} if "age" in x
             else {"categorical": ["colour", "band", "sex"], "continuous": ["grade", "size"]})
    plain = Counting()
    own = TamrixEDADecisionTree(x, y, min_samples=40, **kinds)
    called = TamrixEDADecisionTree(x, y, min_samples=40, distance_metric=plain, **kinds)
    assert shape(own) == shape(called)
    for merge in (False, True):
        a = own.get_demographic_summary(merge)
        b = called.get_demographic_summary(merge)
        pd.testing.assert_frame_equal(a.drop(columns="segment_mask"),
                                      b.drop(columns="segment_mask"))
        assert all(np.array_equal(m, n) for m, n in zip(a.segment_mask, b.segment_mask))
    assert len(plain.calls) > 0


def test_the_planted_segment_is_listed_by_a_readable_rule():
    x, y = planted(3000)
    tree = TamrixEDADecisionTree(x, y, categorical=["sex", "region"], continuous=["age"],
                                 min_samples=50)
    summary = tree.get_demographic_summary()
    assert list(summary.columns) == SUMMARY_COLUMNS
    assert list(summary.index) == list(range(len(summary)))
    assert (summary["pvalue"] < 0.05).all()
    assert summary["sample_size"].is_monotonic_decreasing
    assert any('sex == "F"' in s and "age <=" in s for s in summary["segment"])
    unmerged = tree.get_demographic_summary(False)
    assert unmerged["distance"].is_monotonic_decreasing and len(unmerged) >= len(summary)


@pytest.mark.parametrize("column", [
    pd.Series([np.nan, "a", "a", "b", "b", "a", "b", "a"], dtype=object),
    pd.Series([None, "a", "a", "b", "b", "a", "b", "a"], dtype=object),
], ids=["nan-first", "none-first"])
def test_a_missing_value_first_among_candidates_never_makes_an_empty_child(column):
    # A constant target makes every split score 0.0: before, the missing value (first
    # candidate, a side without rows) was answered and the same node regrew without end.
    x = pd.DataFrame({"c": column})
    y = pd.Series(np.ones(len(x)))
    metric = Counting()
    tree = TamrixEDADecisionTree(x, y, categorical=["c"], continuous=[], distance_metric=metric)
    for node in walk(tree):
        assert node.number_of_samples > 0
        for child in node.children:
            assert 0 < child.number_of_samples < node.number_of_samples
    assert (0, 0) not in [(a, b) for a, b in metric.calls if b == 0]


def test_a_continuous_column_with_one_value_among_missing_ones_is_not_split():
    x = pd.DataFrame({"v": [5.0, np.nan, np.nan, np.nan, np.nan, np.nan]})
    y = pd.Series([0, 1, 2, 0, 1, 2], dtype=float)
    metric = Counting()
    tree = TamrixEDADecisionTree(x, y, categorical=[], continuous=["v"], distance_metric=metric)
    assert tree.isleaf() and tree.split_column is None


def test_a_segment_without_rows_scores_nan_without_a_metric_call():
    x, y = planted(60)
    metric = Counting()
    tree = TamrixEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], build=False,
                                 distance_metric=metric)
    before = len(metric.calls)
    distance, significance = tree.score_segment(np.zeros(len(x), dtype=bool))
    assert np.isnan(distance) and np.isnan(significance) and len(metric.calls) == before
    distance, _ = tree._score_masked_segment(np.zeros(len(x), dtype=bool))
    assert np.isnan(distance) and len(metric.calls) == before


def test_split_scores_follow_the_two_sides():
    x, y = planted(400)
    tree = TamrixEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], build=False)
    # Split scores are the statistic ks_2samp reports, the exact road's rounding included.
    for side in (x["age"] <= 30).to_numpy(), (x["region"] == "a").to_numpy():
        assert tree._score_masked_segment(side)[0] == ks_2samp(y, y[side]).statistic
    only_one = pd.DataFrame({"sex": ["F"] + ["M"] * 399, "age": x["age"]})
    lonely = TamrixEDADecisionTree(only_one, y, categorical=["sex"], continuous=["age"],
                                   build=False)
    assert lonely.score_split_categorical("F", 0) == 0.0
    assert tree.score_split_continuous(float(x["age"].max()), 2) == 0.0
    women = (x["sex"] == "F").to_numpy()
    expected = max(ks_2samp(y, y[women]).statistic, ks_2samp(y, y[~women]).statistic)
    assert tree.score_split_categorical("F", 0) == expected


def test_is_valid_segment_edges():
    x, y = planted(200)
    tree = TamrixEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], build=False,
                                 min_samples=5, threshold=0.05)
    for significance, rows, valid in [(0.05, 10, False), (0.01, 5, True), (0.01, 4, False),
                                      (float("nan"), 10, False)]:
        tree.significance, tree.number_of_samples = significance, rows
        assert tree.is_valid_segment() is valid


def test_kinds_are_guessed_or_completed():
    x = pd.DataFrame({"t": ["a", "b"] * 50, "v": np.arange(100.0)})
    y = pd.Series(np.arange(100.0))
    guessed = TamrixEDADecisionTree(x, y, build=False)
    assert list(guessed.categorical) == ["t"] and list(guessed.continuous) == ["v"]
    assert guessed.config["categorical"] is guessed.categorical
    completed = TamrixEDADecisionTree(x, y, continuous=["v"], build=False)
    assert completed.categorical == ["t"]
    blank = TamrixEDADecisionTree(x, y, categorical=[""], continuous=["v"], build=False)
    assert blank.categorical == ["t"]


@pytest.mark.parametrize("raw, simplified", [
    ("age <= 45.5", "age <= 45.5"),
    ("age > 30", "age > 30.0"),
    ("age <= 60.0 and age <= 45.5", "age <= 45.5"),
    ("age > 30.0 and age <= 45.5 and age > 35.5", "35.5 < age <= 45.5"),
    ('gender == "F"', 'gender == "F"'),
    ('gender != "F"', 'gender == "M"'),
    ('region != "a"', 'region != "a"'),
    ('region != "a" and region != "b"', 'not region in ["a", "b"]'),
    ('region != "a" and region != "b" and region != "c"', 'region in ["d", "e"]'),
    ('region != "a" and region != "b" and region != "c" and region != "d"', 'region == "e"'),
    ('region != "a" and region == "c"', 'region == "c"'),
    ('region == "a b"', 'region == "a b"'),
    ('gender == "F" and age <= 45.5', 'gender == "F" and age <= 45.5'),
    ('age <= 45.5 and gender == "F"', 'age <= 45.5 and gender == "F"'),
    ('my col == "x y" and age > 1e-05', 'my col == "x y" and age > 1e-05'),
    ('my col == "say "hi" and bye"', 'my col == "say "hi" and bye"'),
    ('my col != "a\\\\b" and my col != "c"', 'not my col in ["a\\\\b", "c"]'),
    ('3 == "x"', '3 == "x"'),
    ("unknown <= 4", "unknown <= 4"),
    ("age <= many", "age <= many"),
], ids=lambda v: v if len(v) < 40 else v[:40])
def test_simplified_names(raw, simplified):
    x = pd.DataFrame({"gender": ["F", "M"] * 5, "region": list("abcde") * 2, "age": range(10),
                      "my col": ["x y"] * 10, 3: ["x"] * 10})
    tree = TamrixEDADecisionTree(x, pd.Series(range(10), dtype=float),
                                 categorical=["gender", "region", "my col", 3],
                                 continuous=["age"], build=False,
                                 cat_sets={"gender": {"F", "M"}, "region": set("abcde")})
    assert tree.simplify_segment_name(raw) == simplified


def test_grown_names_keep_labels_with_blanks_quotes_and_joiners():
    # Before, such names lost conditions and different segments merged under one name.
    n = 800
    rng = np.random.default_rng(5)
    values = np.array(['say "hi"', "a and b", "back\\slash", "plain"], dtype=object)
    x = pd.DataFrame({"my col": rng.choice(values, n), 7: rng.choice(["u", "v"], n)})
    y = pd.Series(rng.normal(size=n))
    y[(x["my col"] == "a and b").to_numpy()] += 2
    tree = TamrixEDADecisionTree(x, y, categorical=["my col", 7], continuous=[], min_samples=20)
    raw = tree.get_segments(simplify=False)
    simplified = tree.get_segments()
    assert len(simplified) == len(raw)
    assert 'my col == "a and b"' in simplified
    for name, (mask, _, _) in simplified.items():
        rows = x[mask]
        for value in values:
            if f'my col == "{value}"' in name:
                assert (rows["my col"] == value).all()


def test_deep_trees_end_in_a_recursion_error():
    n = 400
    x = pd.DataFrame({"v": np.arange(n, dtype=float)})
    y = pd.Series(np.arange(n, dtype=float))

    def smallest_first(a, b):  # a smaller side is always farther from the whole
        return 1.0 / len(b), 0.0

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(120)
    try:
        with pytest.raises(RecursionError):
            TamrixEDADecisionTree(x, y, categorical=[], continuous=["v"],
                                  distance_metric=smallest_first)
    finally:
        sys.setrecursionlimit(limit)


def test_debug_messages_tell_the_growth(caplog):
    x, y = planted(300)
    with caplog.at_level(logging.DEBUG):
        TamrixEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], max_depth=1)
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert messages[0].startswith("Expanding root with 300 samples and score = 0.0")
    assert "Testing split on categorical colummn sex" in messages
    assert any(m.startswith("Best split is for feature ") for m in messages)
    assert any(m.startswith("Creating split ") for m in messages)
    assert any(m.startswith(" <= ") for m in messages)


def test_consolidation_drops_contained_segments_it_cannot_tell_apart():
    x = pd.DataFrame({"g": ["a"] * 40 + ["b"] * 60})
    y = pd.Series(np.r_[np.zeros(40), np.ones(60)])

    def fixed(a, b):
        # Segments are significant against the whole; within a container nothing differs.
        return (0.5, 0.01) if len(a) == len(y) > len(b) else (0.0, 1.0)

    tree = TamrixEDADecisionTree(x, y, categorical=["g"], continuous=[], distance_metric=fixed)
    summary = tree.get_demographic_summary(False)
    assert list(summary["segment"]) == ['g == "a"', 'g == "b"']
    merged = tree.get_demographic_summary()
    assert list(merged["segment"]) == ['g == "b"', 'g == "a"']
    empty = TamrixEDADecisionTree(x, y, categorical=["g"], continuous=[], threshold=0.0)
    table = empty.get_demographic_summary()
    assert list(table.columns) == SUMMARY_COLUMNS and table.empty
