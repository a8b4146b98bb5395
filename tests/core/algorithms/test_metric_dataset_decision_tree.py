"""The metric tree over datasets: planted low-accuracy and biased segments, the prediction
cache, the late-bound prediction handler, refusals and the scoring paths."""

import re

import numpy as np
import pandas as pd
import pytest
from dataset_samples import biased, people, simple

from tamrix_helmsy.core.algorithms import TamrixMetricDecisionTreeDataset
from tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree import SplitMode, TreeNode
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.calculation_handlers import (GENERIC_CALCULATION_HANDLERS,
                                                     proxy_calculation_for_type)
from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.metrics.accuracy.metrics import AccuracyMetric, accuracy, true_pos_rate
from tamrix_helmsy.core.metrics.metrics import metric_diff

BIAS = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"],
                  positive_outcome_label=1, negative_outcome_label=0)


def region(frame):
    return ((frame["city"] == "Rome") & (frame["age"] > 50)).to_numpy()


class Model:
    """Right about `income > 50` except in Rome above 50 (for the unprivileged rows only when
    `unfair`); counts its calls."""

    def __init__(self, unfair=False):
        self.unfair, self.calls = unfair, 0

    def predict(self, rows):
        self.calls += 1
        rows = pd.DataFrame(rows)
        truth = (rows["income"] > 50).astype(int).to_numpy()
        wrong = region(rows)
        if self.unfair:
            wrong &= (rows["gender"] == "f").to_numpy()
        return np.where(wrong, 1 - truth, truth)


def labelled(n=1000, seed=2):
    frame = people(n, seed=seed)
    frame["y"] = (frame.income > 50).astype(int)
    frame["gender"] = np.random.default_rng(seed + 100).choice(["m", "f"], n)
    return frame


def test_the_planted_low_accuracy_segment_is_found():
    frame = labelled().drop(columns="gender")
    model = Model()
    tree = TamrixMetricDecisionTreeDataset(simple(frame), model, maximize=False, threshold=0.5,
                                           min_samples=100, max_depth=2)
    assert model.calls == 1
    tree.build_decision_tree()
    assert model.calls == 1  # every node and side is scored from the prediction cache
    (name, segment), = tree.get_segments().items()
    assert name.startswith("`age` > ") and name.endswith('`city`  == "Rome"')
    assert segment.score == 0.0 and abs(segment.number_of_samples - region(frame).sum()) < 20
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    assert tree.number_of_samples == 1000 and tree.dataset_segment is DatasetSegment.VALIDATION


def test_the_biased_segment_of_a_bias_dataset_is_found():
    frame = labelled()
    data = biased(frame, bias_params=BIAS, remove_protected_from_features=False)
    tree = TamrixMetricDecisionTreeDataset(data, Model(unfair=True), use_metric_diff=True,
                                           bias_params=BIAS, threshold=0.5, min_samples=100,
                                           max_depth=2, split_on_features=["city", "age"])
    assert list(tree.protected) == list(data.protected_validation)
    tree.build_decision_tree()
    (name, segment), = tree.get_segments().items()
    assert name.startswith("`age` > ") and name.endswith('`city`  == "Rome"')
    assert segment.score == 1.0 and tree.nodes[0].score < 0.5
    cached = data.get_predictions_cache()
    assert cached.get_protected().tolist() == data.protected_validation.tolist()


def test_conditions_with_texts_read_on_a_bias_dataset():
    frame = labelled(300)
    data = biased(frame, bias_params=BIAS)
    tree = TamrixMetricDecisionTreeDataset(data, Model(), bias_params=BIAS)
    condition = "`city` == 'O\\'Hare' and `age` <= 40"
    mask = ((frame.city == "O'Hare") & (frame.age <= 40)).to_numpy()
    expected = accuracy(pred=Model().predict(frame[mask]), label=frame.y[mask]).value
    assert tree.score_condition(condition) == expected
    side = tree.score_split(TreeNode(data, number_of_samples=300), "O'Hare", "city", "==")
    assert side[0][0] == (frame.city == "O'Hare").sum()


def test_every_metric_call_gets_the_bias_values_by_keyword():
    seen = []

    def recording(**kwargs):
        seen.append(kwargs)
        return AccuracyMetric("recording", 0.5)

    recording.__name__ = "recording"
    frame = labelled(200)
    for params, expected in ((None, (None, None, None, None)), (BIAS, (1, 0, ["m"], ["f"]))):
        seen.clear()
        tree = TamrixMetricDecisionTreeDataset(simple(frame), Model(), metric=recording,
                                               bias_params=params)
        assert tree.score_condition("`age` > 30") == 0.5
        keys = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")
        assert set(seen[0]) == {"data", "pred", "label", "protected", *keys}
        assert tuple(seen[0][k] for k in keys) == expected and seen[0]["protected"] is None


def test_a_metric_difference_is_read_under_the_metric_name():
    frame = labelled(400)
    data = biased(frame, bias_params=BIAS)
    tree = TamrixMetricDecisionTreeDataset(data, Model(unfair=False), metric=true_pos_rate,
                                           use_metric_diff=True, bias_params=BIAS)
    cache = data.get_predictions_cache()
    expected = metric_diff(metric=true_pos_rate, pred=cache.get_predicted(),
                           label=cache.get_target(), protected=cache.get_protected(),
                           data=data.get_metric_calculation_params()[0], privileged=["m"],
                           unprivileged=["f"], positive_outcome_label=1,
                           negative_outcome_label=0)["true_pos_rate"]
    assert tree.calculate_score(TreeNode(data, number_of_samples=400)) == expected


def test_each_tree_caches_its_own_prediction_column():
    data = simple(labelled(200).drop(columns="gender"))
    first = TamrixMetricDecisionTreeDataset(data, Model())
    second = TamrixMetricDecisionTreeDataset(data, Model())
    pattern = r"prediction_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
    assert re.fullmatch(pattern, first.pred_label) and first.pred_label != second.pred_label
    assert data.get_predictions_cache().get_data().columns[-1] == second.pred_label
    assert first.handler is None and list(first.pred_data.columns) == [
        "city", "age", "income", "flag", "y", first.pred_label]


def test_the_model_predicts_per_condition_without_a_cache():
    data = simple(labelled(200))
    model = Model()
    tree = TamrixMetricDecisionTreeDataset(data, model)
    data._prediction_cache = None
    calls = model.calls
    value = tree.score_condition("`age` > 40")
    assert model.calls == calls + 1
    frame = labelled(200)
    rows = frame[frame.age > 40]
    assert value == accuracy(pred=Model().predict(rows), label=rows.y).value


def test_the_cache_is_read_by_position():
    class Renamed(type(simple(labelled(50)))):
        """A back end that names the condition of its calculation parameters `condition`."""

        def get_metric_calculation_params(self, condition=""):
            return super().get_metric_calculation_params(condition)

    data = simple(labelled(200))
    data.__class__ = Renamed
    tree = TamrixMetricDecisionTreeDataset(data, Model())
    assert tree.score_from_cache(data.get_predictions_cache(), "`age` > 40") == \
        tree.score_condition("`age` > 40")


@pytest.fixture
def frame_handler():
    """A "predictions" handler for pandas frames, as a back end would register one."""
    calls = []

    def handler(model, data, prediction_label=None, target_label=None, exclude_labels=None):
        calls.append(prediction_label)
        out = data.assign(y=target_label.to_numpy())
        out["predicted"] = model.predict(data)
        return out, "predicted"

    proxy_calculation_for_type("predictions", pd.DataFrame)(handler)
    yield calls
    GENERIC_CALCULATION_HANDLERS["predictions"].pop(pd.DataFrame)


def test_a_registered_prediction_handler_predicts(frame_handler):
    data = simple(labelled(300))
    tree = TamrixMetricDecisionTreeDataset(data, Model(), min_samples=40, max_depth=1,
                                           maximize=False)
    assert len(frame_handler) == 1 and frame_handler[0].startswith("prediction_")
    assert tree.pred_label == "predicted" and tree.handler is not None
    tree.build_decision_tree()
    assert len(frame_handler) == 1 and len(tree.nodes) == 3


def test_nothing_to_score_is_refused_before_any_caching(frame_handler):
    data = simple(labelled(100))
    with pytest.raises(ValueError, match="No model was given and the dataset has no predictions"):
        TamrixMetricDecisionTreeDataset(data, None)
    assert data.get_predictions_cache() is None


def test_no_model_without_a_handler_is_refused():
    data = simple(labelled(100), prediction="flag")
    with pytest.raises(ValueError, match="no prediction handler is registered for DataFrame"):
        TamrixMetricDecisionTreeDataset(data, None)
    assert data.get_predictions_cache() is None


def test_a_dataset_without_validation_rows_is_refused():
    data = simple(labelled(100), train_valid_test_splits=(0.5, 0.5, 0))
    data = data.filter("`age` > 1000", DatasetSegment.VALIDATION)
    with pytest.raises(ValueError, match="^The dataset has no validation data.$"):
        TamrixMetricDecisionTreeDataset(data, Model(), bias_params=BIAS)


@pytest.mark.parametrize("keyword", ["dataset_segment", "cont_split_mode"])
def test_a_fixed_keyword_cannot_be_given_again(keyword):
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{keyword}'"):
        TamrixMetricDecisionTreeDataset(simple(labelled(50)), Model(),
                                        **{keyword: SplitMode.MEDIAN})


@pytest.mark.parametrize("value, clause", [(30, "`age` <= 30"), (np.float64(2.5), "`age` <= 2.5"),
                                           (True, "`flag` == True"),
                                           ("Paris", "`city` == 'Paris'")])
def test_split_conditions_and_sides(value, clause):
    data = simple(labelled(200))
    scored = []

    class Recorded(TamrixMetricDecisionTreeDataset):
        def score_condition(self, condition):
            scored.append(condition)
            return 0.5

    feature = clause[1:clause.index("`", 1)]
    symbol = "==" if "==" in clause else "<="
    tree = Recorded(data, Model(), min_samples=2)
    node = TreeNode(data, "`income` > 40", number_of_samples=data.filter_count("`income` > 40"))
    rows, compared, scores, score = tree.score_split(node, value, feature, symbol)
    left = f"`income` > 40 and {clause}"
    if min(rows) < 2:
        assert scored == [] and (scores, score) == ((None, None), None)
    else:
        assert scored == [left, f"`income` > 40 and not {clause}"]
        assert (compared, scores, score) == (None, (0.5, 0.5), 0.5)
    assert rows[0] == data.filter_count(left, DatasetSegment.VALIDATION)
