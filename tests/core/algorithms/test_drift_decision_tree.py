"""The drift tree over feature tables: the planted drifted region, scoring calls and side rules,
and the bucket-count road of the library's binned measures against the measure calls."""

import logging

import numpy as np
import pandas as pd
import pytest
from array_tree_samples import (KINDS, assert_same_trees, counting, features, in_region,
                                interpreted)

from tamrix_helmsy.core.algorithms import TamrixDriftDecisionTreePandas as DriftTree
from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode
from tamrix_helmsy.core.measures.drift_measures import (DriftMeasure, jensen_shannon,
                                                        kolmogorov_smirnov, psi)

EDGES = np.linspace(0, 100, 21)


def drifted(n=2000, seed=0, **kwargs):
    base, comparison = features(n, seed, **kwargs), features(n, seed + 1, **kwargs)
    if "city" in comparison:
        comparison.loc[in_region(comparison), "income"] += 15
    return base, comparison


def test_the_planted_drift_is_found():
    base, comparison = drifted()
    tree = DriftTree(base, comparison, "income", threshold=1.0, min_samples=200, max_depth=2,
                     breakpoints=EDGES, is_categorical=False)
    tree.build_decision_tree()
    (name, segment), = tree.get_segments().items()
    assert name.startswith("`age` > ") and name.endswith('`city`  == "Rome"')
    region = in_region(base)
    rows = segment.business_rule_or_mask
    assert rows.sum() == segment.number_of_samples
    assert region[rows].all() and rows.sum() > region.sum() / 2
    assert tree.nodes[0].score < 1.0 < segment.score
    assert tree.get_title() == "Feature [income] Drift RCA Decision Tree"


class Recording:
    """A measure that records its calls and answers from a list."""

    def __init__(self, answers=None):
        self.calls, self.answers = [], list(answers or [])
        self.__name__ = "recording"

    def __call__(self, first, second, **kwargs):
        self.calls.append((list(first), list(second), kwargs))
        return DriftMeasure("recording", self.answers.pop(0) if self.answers else 0.25)


def small():
    base = pd.DataFrame({"age": [1, 2, 3, 4, 5, 6], "income": [10., 20, 30, 40, 50, 60]})
    comparison = pd.DataFrame({"age": [1, 5, 6], "income": [11., 51, 61]})
    return base, comparison


def test_node_and_split_scores_call_the_measure():
    base, comparison = small()
    measure = Recording([0.1, 0.2, 0.3])
    tree = DriftTree(base, comparison, "income", measure=measure, breakpoints=EDGES, colour=1)
    root = TreeNode(np.ones(6, dtype=bool), np.ones(3, dtype=bool))
    assert tree.calculate_score(root) == 0.1
    assert measure.calls[0] == ([10, 20, 30, 40, 50, 60], [11, 51, 61],
                                {"breakpoints": EDGES, "colour": 1})
    from tamrix_helmsy.core.algorithms.abstract_decision_tree import split_less_equal
    score = tree.score_split(root, split_feature="age", split_function=split_less_equal,
                             split_value=3, split_symbol="<=")
    # The comparison sample comes first in a side's score; both sides are scored.
    assert measure.calls[1][:2] == ([11], [10, 20, 30]) and measure.calls[2][:2] == (
        [51, 61], [40, 50, 60])
    assert score == 0.3 and tree.kwargs == {"breakpoints": EDGES, "colour": 1}


@pytest.mark.parametrize("cut, min_samples, maximize, answers, expected", [
    (1, 1, True, [0.1, 0.2], None), (0, 0, True, [], None),
    (3, 2, True, [0.1, 0.2], 0.2), (3, 2, False, [0.1, 0.2], 0.1),
    (3, 4, True, [0.1, 0.2], 0.2), (4, 3, True, [0.9, 0.2], 0.9), (2, 3, True, [0.9, 0.2], 0.2),
    (3, 2, False, [None, 0.2], 0.2), (3, 2, True, [0.3, 0.3], 0.3)], ids=str)
def test_the_side_size_rule(cut, min_samples, maximize, answers, expected):
    base, comparison = small()
    measure = Recording(answers)
    tree = DriftTree(base, comparison, "income", measure=measure, min_samples=min_samples,
                     maximize=maximize)
    root = TreeNode(np.ones(6, dtype=bool), np.ones(3, dtype=bool))
    from tamrix_helmsy.core.algorithms.abstract_decision_tree import split_less_equal
    score = tree.score_split(root, split_feature="age", split_function=split_less_equal,
                             split_value=cut, split_symbol="<=")
    assert score == expected and len(measure.calls) == (2 if expected is not None else 0)


def test_a_side_without_comparison_rows_is_still_scored(caplog):
    base, comparison = small()
    measure = Recording([0.4, 0.5])
    tree = DriftTree(base, comparison, "income", measure=measure)
    from tamrix_helmsy.core.algorithms.abstract_decision_tree import split_less_equal
    caplog.set_level(logging.DEBUG, logger="TamrixDriftDecisionTree")
    tree.score_split(TreeNode(np.ones(6, dtype=bool), np.ones(3, dtype=bool)),
                     split_feature="age", split_function=split_less_equal, split_value=4,
                     split_symbol="<=")
    assert measure.calls[0][:2] == ([11], [10, 20, 30, 40])
    assert measure.calls[1][:2] == ([51, 61], [50, 60])
    assert [r.getMessage() for r in caplog.records] == [
        "age <= 4 = 4 members not age <= 4 = 2 members",
        "Score for feature income where age <= 4 is 0.4",
        "Score for feature income where not (age <= 4 is 0.5"]


def test_the_score_feature_is_never_split():
    base, comparison = small()
    tree = DriftTree(base, comparison, "income", split_on_features=["income", "age"])
    assert not tree.is_split_feature("income") and tree.is_split_feature("age")
    assert tree.disjoint_mask and tree.measure is psi
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(TreeNode(np.ones(6, dtype=bool)), "nowhere")


# ---------------------------------------------------------------------------------------------
# The bucket-count road

# Jensen-Shannon of a side whose values all lie outside the breakpoints divides 0 by 0.
@pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")
@pytest.mark.parametrize("measure", [psi, jensen_shannon])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("maximize", [True, False])
def test_bucket_counts_give_the_measure_calls(measure, kind, maximize):
    text, missing = KINDS[kind]
    base, comparison = drifted(400, seed=11, text=text, missing=missing)
    comparison = comparison.iloc[:300]
    rng = np.random.default_rng(2)
    edges = np.sort(rng.uniform(20, 80, 9)) if maximize else EDGES
    settings = dict(measure=measure, maximize=maximize, threshold=10 if maximize else -1,
                    min_samples=int(rng.integers(2, 40)), max_depth=3, breakpoints=edges,
                    is_categorical=False)
    for feature in ("income", "age"):
        kernel = counting(DriftTree)(base, comparison, feature, **settings)
        reference = interpreted(DriftTree)(base, comparison, feature, **settings)
        kernel.build_decision_tree()
        reference.build_decision_tree()
        # NumPy alone bins missing values held as generic objects.
        generic_missing = kind == "text with missing" and feature == "income"
        assert (kernel.histogram_calls > 0) is not generic_missing
        assert len(kernel.nodes) > 3
        assert_same_trees(kernel, reference)


@pytest.mark.parametrize("settings", [
    {"measure": kolmogorov_smirnov, "breakpoints": EDGES},
    {"breakpoints": None}, {},
    {"breakpoints": EDGES, "is_categorical": True},
    {"breakpoints": [0, 50, 40]},
    {"measure": Recording(), "breakpoints": EDGES}], ids=str)
def test_other_measures_and_binnings_take_the_measure_calls(settings):
    base, comparison = drifted(100)
    assert DriftTree(base, comparison, "income", **settings).split_histogram_codes() is None


def test_a_replaced_hook_takes_the_measure_calls():
    base, comparison = drifted(100)
    tree = DriftTree(base, comparison, "income", breakpoints=EDGES)
    assert tree.split_histogram_codes() is not None
    tree.score_split = lambda *args, **kwargs: None
    assert tree.split_histogram_codes() is None
