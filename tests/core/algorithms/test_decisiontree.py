"""The recursive bias-issue trees: planted regions, hooks of subclasses, settings, refusals, and
the C++ scoring road against the per-call road of a user's own measures."""

import sys
import traceback

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.measures as measures
from tamrix_helmsy.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree)


def planted(n=2000, seed=0):
    """Mixed columns; above age 55 `income` tracks gender, and colour 4 has skewed outcomes."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(20, 70, n)
    gender = rng.integers(0, 2, n)
    income = rng.normal(0, 1, n)
    old = age > 55
    income[old] = gender[old] * 3 + rng.normal(0, 0.2, old.sum())
    colour = rng.integers(0, 5, n)
    label = (rng.random(n) < 0.5).astype(int)
    skewed = colour == 4
    label[skewed] = rng.random(skewed.sum()) < np.where(gender[skewed] == 1, 0.95, 0.05)
    x = pd.DataFrame({
        "age": age, "income": income, "colour": colour,
        "town": pd.Series(rng.choice(["north", "south", None], n), dtype=object),
        "visits": pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 4, n)),
                           dtype="Int64"),
        "gender": gender})
    return x, label


def rules(tree):
    return list(tree.get_segments())


def test_the_proxy_tree_finds_the_planted_region():
    x, _ = planted()
    x = x.drop(columns="town")  # text would reach the measure in the issue listing
    tree = ProxyIssueDecisionTree(x, x["gender"].to_numpy(), score_feature="income",
                                  protected="gender", min_samples=100, max_depth=3)
    found = [r for r in rules(tree) if r.startswith("`age` >")]
    assert found and all(54 < float(r.split(" and ")[0].split("> ")[1]) < 60 for r in found)
    assert set(found) <= set(tree.get_issue_segments_by_feature()["income"])
    assert tree.score_measure is measures.pointbiserial


def test_the_skew_tree_finds_the_skewed_colour():
    x, y = planted()
    tree = SkewIssueDecisionTree(x, y, protected="gender", min_samples=100, max_depth=3)
    assert "`colour` > 3.0" in rules(tree)
    assert all(mask.dtype == bool and len(mask) == len(x) for mask in tree.get_segments().values())
    for segments in tree.get_issue_segments_by_feature().values():
        assert "`colour` > 3.0" in segments


def test_a_subclass_hook_is_used_by_every_node():
    x, y = planted(800)
    asked = []

    class AgeOnly(SkewIssueDecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            asked.append(split_col_idx)
            if self.x.columns[split_col_idx] != "age":
                return 0.0
            return super().score_split_continuous(split_value, split_col_idx)

    tree = AgeOnly(x, y, protected="gender", min_samples=50, max_depth=3, threshold=0.9)

    def nodes(node):
        yield node
        for child in node.children:
            yield from nodes(child)

    grown = [n for n in nodes(tree) if n.children]
    assert grown and all(type(n) is AgeOnly for n in nodes(tree))
    assert asked and all(x.columns[n.split_column] in ("age", "town", "visits") for n in grown)


def test_text_protected_values_give_the_same_groups_whatever_the_row_order():
    x, y = planted(300)
    x["sex"] = np.where(x["gender"] == 1, "male", "female")
    x = x.drop(columns="gender")
    groups = set()
    for frame, target in ((x, y), (x.iloc[::-1].reset_index(drop=True), y[::-1])):
        for first in ("male", "female"):
            frame = frame.copy()
            frame.loc[0, "sex"] = first
            tree = SkewIssueDecisionTree(frame, target, protected="sex", build=False)
            groups.add((tree.privileged, tree.unprivileged, tree.positive_class,
                        tree.negative_class))
    assert groups == {("male", "female", 1, 0)}


def test_children_keep_the_roots_target_continuous():
    x, _ = planted(600)
    y = x["income"].to_numpy() * 2 + np.random.default_rng(1).normal(0, 1, len(x))
    tree = CorrelationIssueDecisionTree(x, y, score_feature="age", protected="gender",
                                        target_continuous=True, min_samples=100, max_depth=2,
                                        threshold=5.0)
    assert tree.children
    for child in tree.children:
        assert child.target_continuous is True and child.score_measure is tree.score_measure


@pytest.mark.parametrize("cls, kwargs, error, message", [
    (ProxyIssueDecisionTree, dict(score_feature="salary", protected="gender"), ValueError,
     "score_feature 'salary' names no column of x"),
    (CorrelationIssueDecisionTree, dict(score_feature="salary", protected="gender"), ValueError,
     "score_feature 'salary' names no column of x"),
    (SkewIssueDecisionTree, dict(protected="country"), KeyError, "country"),
    (ProxyIssueDecisionTree, dict(score_feature="age", protected="country"), KeyError,
     "the protected column 'country' holds no value left"),
], ids=["proxy-unknown-feature", "correlation-unknown-feature", "skew-single-valued",
        "proxy-single-valued"])
def test_refusals_name_the_argument(cls, kwargs, error, message):
    x, y = planted(100)
    x["country"] = "nl"
    with pytest.raises(error, match=message):
        cls(x, y, **kwargs)


# The C++ scoring road against the per-call road --------------------------------------------

def _wrapped(measure):
    def call(a, b):
        return measure(a, b)
    call.__name__ = measure.__name__
    return call


PER_CALL = dict(cont_cont_measure=_wrapped(measures.pearsons),
                cat_cat_measure=_wrapped(measures.cramersv),
                cat_cont_measure=_wrapped(measures.rankbiserial),
                binary_cont_measure=_wrapped(measures.pointbiserial))


class CalledSkew(SkewIssueDecisionTree):
    def _score_masked_segment(self, masked_segment):
        return super()._score_masked_segment(masked_segment)


def mixed(seed, n):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "a": rng.normal(0, 1, n),
        "b": rng.integers(0, 6, n),
        "c": np.round(rng.normal(0, 1, n), 1),
        "d": rng.choice(["x", "y", "z", None], n),
        "e": pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 3, n)), dtype="Int64"),
        "f": pd.Categorical(rng.choice(["lo", "mid", "hi"], n), categories=["lo", "mid", "hi"],
                            ordered=True),
        "g": np.where(rng.random(n) < 0.05, np.nan, rng.normal(5, 2, n)),
        "p": rng.choice(["female", "male"], n)})


def same_value(a, b):
    if pd.isna(a) is True or pd.isna(b) is True:
        return bool(pd.isna(a)) and bool(pd.isna(b))
    return a == b and type(a) is type(b)


def same_tree(a, b):
    assert a.segment_name == b.segment_name
    assert same_value(a.score, b.score), (a.segment_name, a.score, b.score)
    assert a.split_column == b.split_column, a.segment_name
    assert len(a.split_items) == len(b.split_items)
    assert all(same_value(p, q) for p, q in zip(a.split_items, b.split_items)), a.segment_name
    assert np.array_equal(a.mask, b.mask) and len(a.children) == len(b.children)
    for c, d in zip(a.children, b.children):
        same_tree(c, d)


@pytest.mark.parametrize("seed, feature, min_samples, kinds", [
    (0, "a", 1, True), (1, "b", 2, False), (2, "d", 5, True), (3, "g", 1, False),
    (4, "f", 8, True), (5, "e", 8, True)], ids=["cont-one-row", "ints-guessed", "text",
                                                "missing-floats", "ordered-category",
                                                "nullable-ints"])
def test_the_kernel_and_per_call_roads_grow_the_same_trees(seed, feature, min_samples, kinds):
    x = mixed(seed, 60)
    rng = np.random.default_rng(seed + 100)
    y = rng.integers(0, 2, len(x))
    settings = dict(min_samples=min_samples, max_depth=3, protected="p")
    if kinds:
        settings.update(categorical=["b", "d", "e", "f", "p"], continuous=["a", "c", "g"])
    trees = [(ProxyIssueDecisionTree, dict(score_feature=feature, threshold=0.2)),
             (CorrelationIssueDecisionTree, dict(score_feature=feature, threshold=0.2))]
    for cls, extra in trees:
        kwargs = dict(settings, **extra)
        same_tree(cls(x, y, **kwargs), cls(x, y, **kwargs, **PER_CALL))
    same_tree(SkewIssueDecisionTree(x, np.where(y == 1, "yes", "no"), threshold=0.1, **settings),
              CalledSkew(x, np.where(y == 1, "yes", "no"), threshold=0.1, **settings))


def test_growth_beyond_the_recursion_limit_ends_in_recursion_error():
    n = 400
    x = pd.DataFrame({"a": np.arange(n, dtype=float), "p": np.arange(n) % 2})
    y = (np.arange(n) % 3 == 0).astype(int)
    limit = sys.getrecursionlimit()
    depth = len(traceback.extract_stack())
    sys.setrecursionlimit(depth + 80)  # room for a few levels only
    try:
        with pytest.raises(RecursionError):
            SkewIssueDecisionTree(x, y, protected="p", min_samples=1, threshold=2.0)
    finally:
        sys.setrecursionlimit(limit)
