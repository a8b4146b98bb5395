"""The metric tree over feature tables: the planted segment, side rules, metric arguments,
construction, the memoised getters and the counted road against the metric calls."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from array_tree_samples import assert_same_trees, counting, features, in_region, interpreted

from tamrix_helmsy.core.algorithms import TamrixMetricDecisionTreePandas as MetricTree
from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode
from tamrix_helmsy.core.metrics.accuracy.metrics import (AccuracyMetric, accuracy, true_neg_rate,
                                                         true_pos_rate)
from tamrix_helmsy.core.metrics.metrics import metric_diff


def labelled(n=2000, seed=0, **kwargs):
    """Features, labels (income above 50) and predictions wrong in the planted region."""
    x = features(n, seed, **kwargs)
    label = (x["income"] > 50).astype(int).to_numpy()
    predictions = np.where(in_region(x), 1 - label, label) if "city" in x else label
    return x, pd.DataFrame({"label": label}), predictions


def test_the_planted_low_accuracy_segment_is_found():
    x, y, predictions = labelled()
    tree = MetricTree(x, y, predictions=predictions, maximize=False, threshold=0.5,
                      min_samples=100, max_depth=2)
    tree.build_decision_tree()
    (name, segment), = tree.get_segments().items()
    assert name.startswith("`age` > ") and name.endswith('`city`  == "Rome"')
    rows = segment.business_rule_or_mask
    assert segment.score == 0.0 and rows.sum() == segment.number_of_samples
    assert in_region(x)[rows].all() and rows.sum() > in_region(x).sum() / 2
    assert tree.get_title() == "accuracy metric RCA Decision Tree"


class Sides(MetricTree):
    """Scores a side by a table keyed by its row count."""

    def __init__(self, *args, table=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.table = table

    def _score_masked_segment(self, anode, masked_segment=None):
        return self.table[int(np.sum(masked_segment))]


def first_rows(values, count):
    return np.arange(len(values)) < count


@pytest.mark.parametrize("rows, min_samples, maximize, table, expected", [
    ((1, 9), 1, True, {1: 0.1, 9: 0.2}, None),
    ((1, 9), 0, True, {1: 0.1, 9: 0.2}, None),
    ((2, 8), 2, True, {2: 0.1, 8: 0.2}, 0.2),
    ((3, 4), 5, True, {3: 0.8, 4: 0.9}, 0.9),
    ((3, 4), 5, False, {3: 0.8, 4: 0.9}, 0.8),
    ((6, 3), 5, True, {6: 0.1, 3: 0.9}, 0.1),
    ((3, 6), 5, False, {3: 0.1, 6: 0.9}, 0.9),
    ((4, 4), 2, True, {4: 0.8}, 0.8),
    ((3, 4), 2, True, {3: math.nan, 4: 0.9}, "nan"),
    ((3, 4), 2, False, {3: math.nan, 4: 0.1}, "nan"),
    ((3, 4), 2, True, {3: 0.5, 4: math.nan}, 0.5),
    ((3, 4), 2, False, {3: None, 4: 0.9}, 0.9),
    ((3, 4), 2, True, {3: 0.5, 4: None}, 0.5),
    ((6, 3), 5, True, {6: None, 3: 0.9}, None),
], ids=str)
def test_the_side_size_rule(rows, min_samples, maximize, table, expected):
    x, y, predictions = labelled(sum(rows))
    tree = Sides(x, y, predictions=predictions, table=table, min_samples=min_samples,
                 maximize=maximize)
    node = TreeNode(np.ones(sum(rows), dtype=bool))
    score = tree.score_split(node, split_feature="age", split_function=first_rows,
                             split_value=rows[0], split_symbol="<=")
    assert math.isnan(score) if expected == "nan" else score == expected


def test_a_split_with_a_single_row_side_computes_nothing(caplog):
    x, y, predictions = labelled(10)
    tree = Sides(x, y, predictions=predictions, table={}, min_samples=0)
    caplog.set_level(logging.DEBUG, logger="Sides")
    node = TreeNode(np.ones(10, dtype=bool))
    assert tree.score_split(node, split_feature="age", split_function=first_rows,
                            split_value=9, split_symbol="<=") is None
    assert not caplog.records


def test_debug_lines(caplog):
    x, y, predictions = labelled(10)
    tree = Sides(x, y, predictions=predictions, table={4: 0.25, 6: 0.5})
    caplog.set_level(logging.DEBUG, logger="Sides")
    tree.score_split(TreeNode(np.ones(10, dtype=bool)), split_feature="age",
                     split_function=first_rows, split_value=4, split_symbol="<=")
    assert [r.getMessage() for r in caplog.records] == [
        "age <= 4 = 4 members not age <= 4 = 6 members", "Score where age <= 4 is 0.25",
        "Score where not (age <= 4 is 0.5"]


def recorder(seen):
    def recording(**kwargs):
        seen.append(kwargs)
        return AccuracyMetric("recording", 0.5)

    return recording


@pytest.mark.parametrize("protected, config, keys", [
    (None, {}, {"data", "pred", "label"}),
    (None, {"privileged": ["m"]}, {"data", "pred", "label", "privileged"}),
    (["m", "f"] * 5, {"positive_outcome_label": 1, "colour": "red"},
     {"data", "pred", "label", "protected", "positive_outcome_label"})])
def test_the_metric_arguments(protected, config, keys):
    x, y, predictions = labelled(10)
    seen = []
    tree = MetricTree(x, y, metric=recorder(seen), predictions=predictions, protected=protected,
                      **config)
    node = TreeNode(np.ones(10, dtype=bool))
    assert tree.calculate_score(node) == 0.5
    assert set(seen[0]) == keys and list(seen[0])[:3] == ["data", "pred", "label"]
    assert np.array_equal(seen[0]["data"], x.to_numpy()) and list(seen[0]["pred"]) == list(
        predictions)
    mask = np.arange(10) % 2 == 0
    tree._score_masked_segment(node, mask)
    assert list(seen[1]["label"]) == list(y["label"][mask])
    if protected is not None:
        assert list(seen[1]["protected"]) == ["m"] * 5


def test_a_metric_difference_between_the_groups():
    x, y, predictions = labelled(400)
    protected = np.where(np.arange(400) % 3 == 0, "f", "m")
    tree = MetricTree(x, y, metric=true_pos_rate, predictions=predictions, protected=protected,
                      use_metric_diff=True, privileged=["m"], unprivileged=["f"],
                      positive_outcome_label=1)
    expected = metric_diff(metric=true_pos_rate, data=x.to_numpy(), pred=predictions,
                           label=y["label"].to_numpy(), protected=protected, privileged=["m"],
                           unprivileged=["f"], positive_outcome_label=1)["true_pos_rate"]
    assert tree.calculate_score(TreeNode(np.ones(400, dtype=bool))) == expected


class Model:
    def __init__(self):
        self.seen = []

    def predict(self, rows):
        self.seen.append(rows)
        return np.zeros(len(rows), dtype=int)


def test_construction():
    x, y, predictions = labelled(20)
    with pytest.raises(ValueError, match="^No model or model predictions provided in the "
                                         "config.$"):
        MetricTree(x, y)
    with pytest.raises(ValueError, match="use_metric_diff needs the protected values"):
        MetricTree(x, y, predictions=predictions, use_metric_diff=True)
    model = Model()
    tree = MetricTree(x, y, model=model)
    assert len(model.seen) == 1 and np.array_equal(model.seen[0], x.to_numpy())
    assert list(tree.predictions) == [0] * 20
    kept = MetricTree(x, y, model=model, predictions=predictions)
    assert len(model.seen) == 1 and kept.predictions is predictions
    listed = MetricTree(x, y, predictions=list(predictions))
    assert isinstance(listed.predictions, np.ndarray)
    assert listed.get_predictions(TreeNode(np.arange(20) < 3)).tolist() == list(predictions[:3])
    assert "metric" not in listed.config and listed.logger.name == "TamrixMetricDecisionTree"


def test_the_node_getters_are_memoised_by_class():
    x, y, predictions = labelled(20)
    tree = MetricTree(x, y, predictions=predictions, protected=["m"] * 20)
    node = TreeNode(np.arange(20) < 5)
    for getter in ("get_predictions", "get_protected", "get_target"):
        first = getattr(tree, getter)(node)
        assert getattr(tree, getter)(node) is first and len(first) == 5
        assert getattr(MetricTree, getter).cache_info().maxsize == 32
    assert tree.get_target(node).tolist() == y["label"][:5].tolist()


# ---------------------------------------------------------------------------------------------
# The counted road

@pytest.mark.parametrize("metric", [accuracy, true_pos_rate, true_neg_rate])
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("kind", ["numbers", "text", "missing"])
def test_counted_scores_equal_the_metric_calls(metric, maximize, kind):
    x, y, _ = labelled(300, seed=7, text=kind != "numbers", missing=kind == "missing")
    rng = np.random.default_rng(3)
    predictions = np.where(rng.random(300) < 0.3, 1 - y["label"], y["label"])
    settings = dict(metric=metric, predictions=predictions, maximize=maximize,
                    threshold=0.5 if maximize else 0.9, min_samples=int(rng.integers(2, 30)),
                    max_depth=4, find_most_granular=True, positive_outcome_label=1,
                    negative_outcome_label=0)
    assert_counted_like_called(x, y, settings)


def assert_counted_like_called(x, y, settings):
    """The counted road grows the tree that the metric calls grow."""
    kernel = counting(MetricTree)(x, y, **settings)
    reference = interpreted(MetricTree)(x, y, **settings)
    kernel.build_decision_tree()
    reference.build_decision_tree()
    assert kernel.histogram_calls > 0 and len(kernel.nodes) > 3
    assert_same_trees(kernel, reference)


@pytest.mark.parametrize("metric", [accuracy, true_pos_rate])
def test_counted_scores_of_a_large_table_equal_the_metric_calls(metric):
    # Large enough for the search to count ranks of the numeric columns: rounded reals with
    # ties and NaN, signed zeros, whole numbers and reals without ties.
    n = 12_000
    rng = np.random.default_rng(12)
    x = features(n, 12, text=True, missing=True)
    x["signed"] = np.where(rng.random(n) < 0.5, -0.0, rng.integers(-3, 4, n) * 0.5)
    x["fine"] = rng.normal(size=n)
    label = (x["age"] > 40).astype(int).to_numpy()
    y = pd.DataFrame({"label": label})
    predictions = np.where(in_region(x) | (rng.random(n) < 0.2), 1 - label, label)
    settings = dict(metric=metric, predictions=predictions, maximize=False, threshold=0.9,
                    min_samples=100, max_depth=3, positive_outcome_label=1,
                    find_most_granular=True)
    assert_counted_like_called(x, y, settings)


def test_text_labels_and_an_outcome_without_rows():
    x, _, _ = labelled(200, seed=4)
    label = np.where(x["income"] > 50, "yes", "no").astype(object)
    predictions = np.where(x["age"] > 60, "yes", label)
    for metric, outcome in ((accuracy, None), (true_pos_rate, "yes"), (true_pos_rate, "maybe")):
        settings = dict(metric=metric, predictions=predictions, positive_outcome_label=outcome,
                        max_depth=3, find_most_granular=True)
        kernel = counting(MetricTree)(x, pd.DataFrame({"l": label}), **settings)
        reference = interpreted(MetricTree)(x, pd.DataFrame({"l": label}), **settings)
        kernel.build_decision_tree()
        reference.build_decision_tree()
        # Without a row of the outcome the rate is NaN and the root is not expanded.
        assert (kernel.histogram_calls > 0) is (outcome != "maybe")
        assert_same_trees(kernel, reference)


def test_other_metrics_take_the_metric_calls():
    x, y, predictions = labelled(100)
    seen = []
    for settings in ({"metric": recorder(seen)},
                     {"use_metric_diff": True, "protected": ["m", "f"] * 50}):
        tree = MetricTree(x, y, predictions=predictions, **settings)
        assert tree.split_histogram_codes() is None
    tree = MetricTree(x, y, predictions=predictions)
    tree.get_target = lambda anode: np.zeros(len(anode.x_int_mask))
    assert tree.split_histogram_codes() is None
    assert MetricTree(x, y, predictions=predictions).split_histogram_codes() is not None
