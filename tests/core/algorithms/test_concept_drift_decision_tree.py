"""The concept-drift tree over feature tables: the planted region, classes and conditional
tables aligned on the union of classes, generic tables, and the cell-count road."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from array_tree_samples import (KINDS, assert_same_trees, counting, features, in_region,
                                interpreted)

from tamrix_helmsy.core.algorithms import TamrixConceptDriftDecisionTree as ConceptTree
from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode, split_less_equal
from tamrix_helmsy.core.measures.drift_measures import DriftMeasure, kl_divergence


def concept(n=2000, seed=0, text=True, missing=False):
    """A target that follows the income, reversed in the comparison frame's planted region."""
    base, comparison = features(n, seed, text, missing), features(n, seed + 1, text, missing)
    for frame in (base, comparison):
        frame["target"] = (frame["income"] > 50).astype(int)
    if text:
        region = in_region(comparison)
        comparison.loc[region, "target"] = 1 - comparison.loc[region, "target"]
    return base, comparison


def root(tree):
    return TreeNode(np.ones(len(tree.x), dtype=bool), np.ones(len(tree.y), dtype=bool))


class Recording:
    """A concept-drift measure that records the columns it compares."""

    def __init__(self, value=0.5):
        self.calls, self.value, self.__name__ = [], value, "recording"

    def __call__(self, expected, new):
        self.calls.append((expected, new))
        return DriftMeasure("recording", self.value)


def test_the_planted_concept_drift_is_found():
    base, comparison = concept(2000)
    tree = ConceptTree(base, comparison, "income", "target", threshold=1.0, min_samples=200,
                       max_depth=2, categorical=["city", "target", "grade"])
    tree.build_decision_tree()
    found = tree.get_segments()
    assert found and all('`city`  == "Rome"' in name and "`age` > " in name for name in found)
    region = in_region(base)
    for segment in found.values():
        assert region[segment.business_rule_or_mask].all()
    assert tree.nodes[0].score < 1.0
    assert tree.get_title() == "Concept Drift for feature income RCA Decision Tree"


def test_tables_are_aligned_on_the_union_of_classes():
    # Quartile bins of 1, 2, 3, 3, 4, 4, 5, 6: the base rows fall in bins 1, 1, 2, 3 and the
    # comparison rows in 2, 3, 4, 4. Bins 2 and 3 hold rows on both sides; each is compared
    # with itself, not with the comparison table's column at the same position.
    base = pd.DataFrame({"f": [1., 2, 3, 4], "t": ["a", "b", "a", "b"], "g": [0, 1, 0, 1]})
    comparison = pd.DataFrame({"f": [3., 4, 5, 6], "t": ["b", "a", "a", "b"], "g": [0, 1, 0, 1]})
    measure = Recording()
    tree = ConceptTree(base, comparison, "f", "t", measure=measure, categorical=["t", "g"],
                       number_of_bins=4)
    assert tree.calculate_score(root(tree)) == 0.5
    assert measure.calls == [([1.0, 0.0], [0.0, 1.0]), ([0.0, 1.0], [1.0, 0.0])]


def test_a_category_missing_on_one_side_is_skipped():
    base = pd.DataFrame({"f": ["x", "x", "y", "y"], "t": [0, 1, 0, 0], "g": [0, 1, 0, 1]})
    comparison = pd.DataFrame({"f": ["x", "z", "z", "x"], "t": [1, 1, 0, 1], "g": [0, 1, 0, 1]})
    measure = Recording()
    tree = ConceptTree(base, comparison, "f", "t", measure=measure, categorical=["f", "t", "g"])
    tree.calculate_score(root(tree))
    assert measure.calls == [([0.5, 0.5], [0.0, 1.0])]  # only x holds rows on both sides


def test_no_comparable_class_scores_zero_and_stops():
    base = pd.DataFrame({"f": ["x", "x"], "t": [0, 1], "g": [0, 1]})
    comparison = pd.DataFrame({"f": ["y", "y"], "t": [0, 1], "g": [0, 1]})
    tree = ConceptTree(base, comparison, "f", "t", categorical=["f", "t", "g"])
    node = root(tree)
    node.score = tree.calculate_score(node)
    assert node.score == 0.0 and tree.stop_split(node)
    node.score = 0.0001
    assert not tree.stop_split(node)


def test_a_generic_table_bins_its_numbers():
    base, comparison = concept(100)
    tree = interpreted(ConceptTree)(base, comparison, "income", "target", max_depth=2,
                                    categorical=["city", "target"], find_most_granular=True)
    assert tree.x.dtype == object
    tree.build_decision_tree()
    assert len(tree.nodes) > 1 and all(isinstance(n.score, float) for n in tree.nodes)


def test_classes_and_counts():
    tree = ConceptTree(*concept(20, text=False), "income", "target", categorical=["target"])
    counter, values = tree.get_counter_values(["a", "b", "a"], ["a", "b", "c", "a"])
    assert counter == {"a": 2, "b": 1, "c": 0} and values == ["a", "b", "a"]
    everything = np.array([0, 0, 0, 1, 2, 3, 4, 5, 6, 7.0])
    counter, values = tree.get_counter_values([0, 4, 7, 6.9], everything, is_categorical=False)
    # The three lowest quantiles equal the minimum, so it lands in class 3.
    assert values == [3, 7, 10, 10] and counter == {3: 1, 7: 1, 10: 2}
    generic = np.array([0, 4, 7], dtype=object)
    assert tree.get_counter_values(generic, everything.astype(object), False)[1] == [3, 7, 10]


def test_conditional_tables():
    counter = __import__("collections").Counter
    table = ConceptTree.calculate_conditionals(counter({"a": 2, "b": 1, "c": 0}),
                                               counter({1: 2, 2: 1, 3: 0}),
                                               ["a", "b", "a"], [1, 1, 2])
    assert table.shape == (3, 3)
    assert table[:, 0].tolist() == [0.5, 0.5, 0.0] and table[:, 1].tolist() == [1.0, 0.0, 0.0]
    assert np.isnan(table[:, 2]).all()
    empty = ConceptTree.calculate_conditionals(counter({"a": 0}), counter({1: 0}), [], [])
    assert np.isnan(empty).all()


def test_an_error_of_the_first_class_is_logged(caplog):
    def failing(expected, new):
        raise ZeroDivisionError("measure failed")

    base, comparison = concept(50, text=False)
    tree = ConceptTree(base, comparison, "grade", "target", measure=failing,
                       categorical=["grade", "target"])
    caplog.set_level(logging.DEBUG, logger="TamrixConceptDriftDecisionTree")
    with pytest.raises(ZeroDivisionError, match="measure failed"):
        tree.calculate_score(root(tree))
    messages = [r.getMessage() for r in caplog.records]
    assert messages[2:4] == ["base cp shape = (2, 3)", "comp cp shape = (2, 3)"]
    assert len(messages) == 6


def test_split_sides_and_debug_lines(caplog):
    base = pd.DataFrame({"f": ["x", "y"] * 4, "t": [0, 1, 1, 0] * 2, "age": range(8)})
    comparison = pd.DataFrame({"f": ["x", "y"] * 3, "t": [1, 1, 0, 0, 1, 0], "age": range(6)})
    tree = ConceptTree(base, comparison, "f", "t", measure=Recording(0.25),
                       categorical=["f", "t"])
    caplog.set_level(logging.DEBUG, logger="TamrixConceptDriftDecisionTree")
    score = tree.score_split(root(tree), split_feature="age", split_function=split_less_equal,
                             split_value=2, split_symbol="<=")
    assert score == 0.25
    messages = [r.getMessage() for r in caplog.records if "members" in r.getMessage() or
                "Score" in r.getMessage()]
    assert messages == ["age <= 2 = 3  members, not age <= 2 = 5 members",
                        "Score for feature f where age <= 2 is 0.25",
                        "Score for feature f where not (age <= 2 is 0.25"]


def test_split_features_and_construction():
    base, comparison = concept(30, text=False)
    tree = ConceptTree(base, comparison, "income", "target", split_on_features=[
        "income", "target", "age"])
    assert [tree.is_split_feature(c) for c in ("income", "target", "age", "grade")] == [
        False, False, True, False]
    assert tree.measure is kl_divergence and tree.number_of_bins == 10 and tree.disjoint_mask
    assert len(tree._feature_values_all) == 60 and len(tree._target_values_all) == 60
    with pytest.raises(ValueError):
        ConceptTree(base, comparison.drop(columns="target"), "income", "target")


# ---------------------------------------------------------------------------------------------
# The cell-count road

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("score_feature, target, categorical", [
    ("income", "target", ["target", "grade"]), ("grade", "target", ["target", "grade"]),
    ("grade", "income", ["grade"]), ("age", "income", [])], ids=str)
def test_cell_counts_give_the_measure_calls(kind, score_feature, target, categorical):
    text, missing = KINDS[kind]
    base, comparison = concept(160, seed=5, text=text, missing=missing)
    comparison = comparison.iloc[:130]
    if text:
        categorical = categorical + ["city"]
    settings = dict(categorical=categorical, maximize=True, threshold=10, min_samples=10,
                    max_depth=3, number_of_bins=5)
    kernel = counting(ConceptTree)(base, comparison, score_feature, target, **settings)
    reference = interpreted(ConceptTree)(base, comparison, score_feature, target, **settings)
    kernel.build_decision_tree()
    reference.build_decision_tree()
    # Missing values have no class order: those trees count their rows one by one.
    assert (kernel.histogram_calls > 0) is not (missing and "income" in (score_feature, target))
    assert len(kernel.nodes) > 3
    assert_same_trees(kernel, reference)
