"""The drift tree over datasets: a planted drifted region, side conditions and rules, errors."""

import logging

import numpy as np
import pytest
from dataset_samples import people, simple

from tamrix_helmsy.core.algorithms import TamrixDriftDecisionTreeDataset
from tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree import TreeNode
from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.measures.drift_measures import DriftMeasure, psi

EDGES = np.linspace(0, 100, 21)


@pytest.fixture(scope="module")
def datasets():
    """A base dataset and a comparison dataset whose incomes are higher in Rome above 50."""
    base, comparison = people(1000, seed=0), people(1000, seed=1)
    region = (comparison.city == "Rome") & (comparison.age > 50)
    comparison.loc[region, "income"] += 15
    return simple(base), simple(comparison), region


class Recorded(TamrixDriftDecisionTreeDataset):
    """Records the conditions it scores; scores them from a table, else 0.1."""

    def __init__(self, *args, scores=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.conditions, self.scores = [], scores or {}

    def score_condition(self, condition):
        self.conditions.append(condition)
        return self.scores.get(condition, 0.1)


def test_the_planted_drift_is_found(datasets):
    base, comparison, region = datasets
    tree = TamrixDriftDecisionTreeDataset(base, comparison, "income", threshold=1.0,
                                          min_samples=150, max_depth=2, breakpoints=EDGES)
    tree.build_decision_tree()
    found = tree.get_segments()
    assert len(found) == 1
    (name, segment), = found.items()
    assert name.endswith('`city`  == "Rome"') and name.startswith("`age` > ")
    planted = comparison.filter_count('`city` == "Rome" and `age` > 50')
    assert planted == region.sum() and 0.9 * planted < segment.number_of_samples < 1.1 * planted
    assert segment.score > 1.0 > tree.nodes[0].score
    assert segment.total_number_of_samples == 1000
    assert tree.get_title() == "Feature [income] Drift RCA Decision Tree"
    assert "Feature [income] Drift RCA Decision Tree" in tree.as_dot()


def test_a_node_scores_the_measure_of_both_datasets(datasets):
    base, comparison, _ = datasets
    tree = TamrixDriftDecisionTreeDataset(base, comparison, "income", breakpoints=EDGES)
    condition = "`city` == 'Rome'"
    expected = psi(base.get_segment_data(name="income", mask=condition),
                   comparison.get_segment_data(name="income", mask=condition),
                   breakpoints=EDGES).value
    assert tree.score_condition(condition) == expected
    assert tree.calculate_score(TreeNode(base)) == tree.score_condition("")


def test_further_keywords_reach_every_measure_call(datasets):
    base, comparison, _ = datasets
    seen = []

    def measure(expected, new, **kwargs):
        seen.append(kwargs)
        return DriftMeasure("measure", 0.1)

    tree = TamrixDriftDecisionTreeDataset(base, comparison, "income", measure=measure,
                                          breakpoints=EDGES, is_categorical=False, max_depth=1)
    tree.build_decision_tree()
    assert seen and all(kw == {"breakpoints": EDGES, "is_categorical": False} for kw in seen)
    assert tree.config == {"disjoint_mask": True, "breakpoints": EDGES, "is_categorical": False}


@pytest.mark.parametrize("parent, value, feature, symbol, left", [
    ("", 30, "age", "<=", "`age` <= 30"),
    ("`age` <= 30", "Paris", "city", "==", "`age` <= 30 and `city` == 'Paris'"),
    ("", "O'Hare", "city", "==", r"`city` == 'O\'Hare'"),
    ("", np.float64(50.5), "income", "<=", "`income` <= 50.5"),
    ("", True, "flag", "==", "`flag` == True")])
def test_side_conditions(datasets, parent, value, feature, symbol, left):
    base, comparison, _ = datasets
    tree = Recorded(base, comparison, "income")
    node = TreeNode(base, parent, number_of_samples=base.filter_count(parent))
    rows, compared, scores, score = tree.score_split(node, value, feature, symbol)
    clause = left[len(parent) + 5:] if parent else left
    right = f"{parent} and not {clause}" if parent else f"not {clause}"
    assert tree.conditions == [left, right]
    assert rows == (base.filter_count(left), node.number_of_samples - base.filter_count(left))
    assert (compared, scores, score) == (None, (0.1, 0.1), 0.1)


@pytest.mark.parametrize("min_samples, sides, scored, result", [
    (2, (1, 9), [], (None, None, None)),
    (1, (1, 9), [], (None, None, None)),
    (5, (3, 7), ["right"], (None, 0.7, 0.7)),
    (5, (6, 4), ["left"], (0.3, None, 0.3)),
    (5, (3, 4), ["left", "right"], (0.3, 0.7, 0.7)),
    (2, (5, 5), ["left", "right"], (0.3, 0.7, 0.7))], ids=str)
def test_the_side_size_rule(min_samples, sides, scored, result):
    total = sum(sides)
    frame = people(total).assign(age=range(total))
    base = simple(frame)
    cut = sides[0] - 1
    tree = Recorded(base, base, "income", min_samples=min_samples,
                    scores={f"`age` <= {cut}": 0.3, f"not `age` <= {cut}": 0.7})
    rows, compared, scores, score = tree.score_split(TreeNode(base), cut, "age", "<=")
    assert rows == sides and compared is None and (*scores, score) == result
    assert tree.conditions == [c for side, c in zip(("left", "right"), (
        f"`age` <= {cut}", f"not `age` <= {cut}")) if side in scored]


def test_sizes_come_from_the_base_rows_only(datasets):
    base, comparison, _ = datasets
    tree = Recorded(base, comparison, "income", min_samples=5)
    node = TreeNode(base, number_of_samples=12)  # the node's count stands for every base row
    rows, _, _, _ = tree.score_split(node, "Paris", "city", "==")
    assert rows == (base.filter_count("`city` == 'Paris'"), 12 - base.filter_count(
        "`city` == 'Paris'"))


@pytest.mark.parametrize("maximize, left, right, expected", [
    (True, 0.3, 0.3, "left"), (False, 0.3, 0.3, "left"), (True, float("nan"), 0.3, "left"),
    (True, 0.3, float("nan"), "left"), (False, 0.3, float("nan"), "left"),
    (True, None, 0.3, "right"), (False, 0.3, None, "left"), (False, 0.5, 0.3, "right")])
def test_combination_of_the_side_scores(datasets, maximize, left, right, expected):
    base, comparison, _ = datasets
    tree = Recorded(base, comparison, "income", maximize=maximize,
                    scores={"`age` <= 40": left, "not `age` <= 40": right})
    _, _, scores, score = tree.score_split(TreeNode(base), 40, "age", "<=")
    assert score is scores[0 if expected == "left" else 1]


def test_debug_lines(datasets, caplog):
    base, comparison, _ = datasets
    tree = Recorded(base, comparison, "income")
    caplog.set_level(logging.DEBUG, logger="Recorded")
    tree.score_split(TreeNode(base, number_of_samples=1000), 40, "age", "<=")
    left = base.filter_count("`age` <= 40")
    assert [r.getMessage() for r in caplog.records] == [
        f"age <= 40 = {left} members not age <= 40 = {1000 - left} members",
        "Score where age <= 40 is 0.1", "Filter = `age` <= 40",
        "Score where not (age <= 40) is 0.1", "Filter = not `age` <= 40"]


def test_the_score_feature_is_never_split(datasets):
    base, comparison, _ = datasets
    tree = TamrixDriftDecisionTreeDataset(base, comparison, "income",
                                          split_on_features=["income", "age"])
    assert not tree.is_split_feature("income") and tree.is_split_feature("age")
    assert not tree.is_split_feature("city")


def test_construction(datasets):
    base, comparison, _ = datasets
    tree = TamrixDriftDecisionTreeDataset(base, comparison, "income", threshold=0.2)
    assert (tree.base_dataset, tree.comparison_dataset, tree.x, tree.y) == (
        base, comparison, base, comparison)
    assert tree.drift_measure is psi and tree.kwargs == {} and tree.disjoint_mask
    assert tree.dataset_segment is DatasetSegment.ALL and tree.logger.name == \
        "TamrixDriftDecisionTree"
    empty = base.filter("`age` > 1000")
    with pytest.raises(ValueError, match="^The dataset has no data to use for drift calculation.$"):
        TamrixDriftDecisionTreeDataset(empty, comparison, "income")
    TamrixDriftDecisionTreeDataset(base, empty, "income")


@pytest.mark.parametrize("keyword", ["disjoint_mask", "dataset_segment", "cont_split_mode"])
def test_a_fixed_keyword_cannot_be_given_again(datasets, keyword):
    base, comparison, _ = datasets
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{keyword}'"):
        TamrixDriftDecisionTreeDataset(base, comparison, "income", **{keyword: None})


def test_a_backtick_in_a_split_feature_is_refused():
    frame = people(100).rename(columns={"city": "ci`ty"})
    base = simple(frame)
    tree = TamrixDriftDecisionTreeDataset(base, base, "income")
    with pytest.raises(ValueError, match="cannot be written in a condition"):
        tree.score_split(TreeNode(base), "Rome", "ci`ty", "==")
