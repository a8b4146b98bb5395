"""The fairness metric family: registry, dispatch, the four group metrics and the two
neighbour-based individual fairness metrics."""

import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics as metrics_package
import tamrix_helmsy.core.metrics.accuracy.metrics as accuracy_family
import tamrix_helmsy.core.metrics.bias as bias_package
import tamrix_helmsy.core.metrics.bias.metrics as family
from tamrix_helmsy.core.metrics.bias import (BIAS_METRICS_REGISTRY, BiasMetric, bias_metric,
                                             demographic_parity, equal_odds_tnr, equal_odds_tpr,
                                             equal_opportunity, individual_fairness,
                                             individual_fairness_cf, proxy_bias_metric,
                                             reset_bias_metric_registry)

HANDLERS = getattr(family, "__BIAS_METRIC_HANDLER_REGISTRY")
ACCURACY_HANDLERS = getattr(accuracy_family, "__ACCURACY_METRIC_HANDLER_REGISTRY")


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(BIAS_METRICS_REGISTRY)
    saved = [(table, {name: dict(inner) for name, inner in table.items()})
             for table in (HANDLERS, ACCURACY_HANDLERS)]
    yield
    BIAS_METRICS_REGISTRY[:] = registry
    for table, content in saved:
        table.clear()
        table.update(content)


NAMES = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
         "individual_fairness", "individual_fairness_cf"]


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_package_and_module_surface():
    assert bias_package.__all__ == [
        "BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity",
        "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "individual_fairness",
        "individual_fairness_cf", "proxy_bias_metric", "reset_bias_metric_registry"]
    assert BIAS_METRICS_REGISTRY == [demographic_parity, equal_odds_tpr, equal_odds_tnr,
                                     equal_opportunity, individual_fairness,
                                     individual_fairness_cf]
    assert [f.__name__ for f in BIAS_METRICS_REGISTRY] == NAMES
    assert getattr(family, "__final_metric_counts") == {"BIAS_METRICS": 6}
    assert family.NUMBER_OF_NEAREST_NEIGHBORS == 10
    assert metrics_package.bias_metric is bias_metric
    assert metrics_package.proxy_bias_metric is proxy_bias_metric
    record = BiasMetric(name="x", value=0.5)
    with pytest.raises(AttributeError):
        record.value = 1.0


@pytest.mark.parametrize("metric, kwargs, expected", [
    (demographic_parity, dict(pred=[1, 0, 1, 1], positive_outcome_label=1), 0.75),
    (demographic_parity, dict(pred=np.array([1, 1]), positive_outcome_label=1), 1.0),
    (demographic_parity, dict(pred=pd.Series([0, 0]), positive_outcome_label=1), 0.0),
    (demographic_parity, dict(pred=[1, 0, 1]), 0.0),
    (demographic_parity, dict(pred=np.array(["y", "n", "y", "y"], dtype=object),
                              positive_outcome_label="y"), 0.75),
    (demographic_parity, dict(pred=np.array([1.0, np.nan]), positive_outcome_label=1.0), 0.5),
    (demographic_parity, dict(pred=[], positive_outcome_label=1), math.nan),
    (equal_odds_tpr, dict(pred=[1, 0, 1, 1], label=[1, 1, 0, 1], positive_outcome_label=1), 2 / 3),
    (equal_opportunity, dict(pred=[1, 0, 1, 1], label=[1, 1, 0, 1], positive_outcome_label=1),
     2 / 3),
    (equal_odds_tnr, dict(pred=[0, 1, 0], label=[0, 0, 1], negative_outcome_label=0), 0.5),
    (equal_odds_tnr, dict(pred=[1, 1], label=[1, 1], negative_outcome_label=0), math.nan),
    (equal_odds_tpr, dict(pred=[1, 0], label=[1, 0]), math.nan),
], ids=["parity", "parity-all", "parity-none", "parity-no-outcome", "parity-text",
        "parity-nan", "parity-empty", "tpr", "opportunity", "tnr", "tnr-no-negatives",
        "tpr-no-outcome"])
def test_group_metric_values(metric, kwargs, expected):
    # Extra keywords that consumers pass to every metric change nothing.
    extra = dict(data=Frame(), protected=[0] * 4, privileged=0, unprivileged=1)
    for call in (kwargs, {**kwargs, **extra}):
        result = metric(**call)
        assert isinstance(result, BiasMetric) and result.name == metric.__name__
        if math.isnan(expected):
            assert math.isnan(result.value)
        else:
            assert result.value == pytest.approx(expected)


def test_handlers_match_the_exact_type_of_data_or_predictions():
    proxy_bias_metric("demographic_parity", Frame)(lambda **kwargs: 0.125)
    assert demographic_parity(pred=[1, 1], data=Frame(), positive_outcome_label=1).value == 0.125
    assert demographic_parity(pred=[1, 1], data=SubFrame(), positive_outcome_label=1).value == 1.0
    assert family.get_proxy_metric_handler("demographic_parity", SubFrame) is None
    # The rate metrics go through the accuracy family's dispatch with the predictions alone.
    accuracy_family.proxy_accuracy_metric("true_pos_rate", tuple)(lambda **kwargs: 0.25)
    assert equal_odds_tpr(pred=(1, 0), label=(1, 1), positive_outcome_label=1).value == 0.25
    with pytest.raises(ValueError, match="None of the specified argument names"):
        demographic_parity(positive_outcome_label=1)


def test_registration_and_reset():
    def share(pred, **kwargs):
        return 0.5

    wrapped = bias_metric(share)
    assert BIAS_METRICS_REGISTRY[-1] is wrapped and wrapped.__name__ == "share"
    assert wrapped(pred=[1]) == BiasMetric(name="share", value=0.5)
    assert family.register_bias_metric(wrapped) is wrapped and BIAS_METRICS_REGISTRY.count(wrapped) == 1
    reset_bias_metric_registry()
    assert [f.__name__ for f in BIAS_METRICS_REGISTRY] == NAMES


def clusters(size=10, gap=100.0):
    """Two well separated clusters of `size` rows each: rows 0.. near 0, the rest near `gap`."""
    rng = np.random.default_rng(3)
    points = np.concatenate([rng.normal(0, 1, (size, 2)), rng.normal(gap, 1, (size, 2))])
    return points


def test_individual_fairness_on_two_clusters():
    data = clusters()
    pred = np.array([1] * 10 + [0] * 10)
    result = individual_fairness(data=data, pred=pred, label=pred)
    assert result == BiasMetric(name="individual_fairness", value=1.0)
    assert individual_fairness(data=data, pred=np.ones(20)).value == 1.0
    # One flipped prediction in a cluster of exactly ten: its gap is 0.9, the others' 0.1 each.
    flipped = pred.copy()
    flipped[0] = 0
    assert individual_fairness(data=data, pred=flipped).value == pytest.approx(1 - 1.8 / 20)
    # Predictions of another kind go through NumPy's own arithmetic, with the same value.
    as_objects = flipped.astype(object)
    assert individual_fairness(data=data, pred=as_objects).value == pytest.approx(1 - 1.8 / 20)
    # A frame with a text column: the column takes part as one 0/1 column per category.
    frame = pd.DataFrame({"x": data[:, 0], "y": data[:, 1], "kind": ["a"] * 10 + ["b"] * 10})
    assert individual_fairness(data=frame, pred=pred).value == 1.0


@pytest.mark.parametrize("rows, expected", [(9, math.nan), (10, 0.5)],
                         ids=["nine-rows", "ten-rows"])
def test_individual_fairness_needs_ten_rows(rows, expected):
    data = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    pred = np.array([1, 0] * 5)[:rows]
    for metric in (individual_fairness, individual_fairness_cf):
        value = metric(data=data, pred=pred, protected=np.zeros(rows), privileged=0,
                       unprivileged=0, positive_outcome_label=1, negative_outcome_label=0).value
        if metric is individual_fairness:
            # Every list holds all ten rows: each gap is against the overall mean 0.5.
            assert value == pytest.approx(expected, nan_ok=True)
        else:
            assert math.isnan(value) == (rows < 10)


CF = dict(privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("pred, protected, expected", [
    # Each cluster mixes both groups: every unprivileged negative has a privileged positive.
    ([0, 1] * 10, ["f", "m"] * 10, 1.0),
    # No privileged row is predicted positive.
    ([0] * 20, ["f", "m"] * 10, 0.0),
    # Privileged positives only in the other cluster.
    ([0] * 10 + [1] * 10, ["f"] * 10 + ["m"] * 10, 0.0),
    # Five of fifteen unprivileged negatives (in the first cluster) have one.
    ([0, 1] * 5 + [0] * 10, ["f", "m"] * 5 + ["f"] * 10, 1 / 3),
    # No unprivileged row predicted negative: the share is undefined.
    ([1] * 20, ["f", "m"] * 10, math.nan),
], ids=["all", "none-positive", "far-away", "a-third", "nothing-selected"])
def test_individual_fairness_cf(pred, protected, expected):
    result = individual_fairness_cf(pred=np.array(pred), data=clusters(),
                                    protected=np.array(protected), label=pred, **CF)
    assert result.name == "individual_fairness_cf"
    assert result.value == pytest.approx(expected, nan_ok=True)


def test_individual_fairness_cf_counts_a_row_itself_only_when_groups_and_outcomes_coincide():
    pred, protected = np.array([0] * 20), np.array(["f"] * 20)
    alike = dict(privileged="f", unprivileged="f", positive_outcome_label=0,
                 negative_outcome_label=0)
    assert individual_fairness_cf(pred=pred, data=clusters(), protected=protected,
                                  **alike).value == 1.0
    assert individual_fairness_cf(pred=pred, data=clusters(), protected=protected,
                                  **CF).value == 0.0


@pytest.mark.parametrize("kwargs, error", [
    (dict(data=None, pred=[1] * 10), IndexError),
    (dict(data=np.arange(20.0).reshape(10, 2), pred=[1] * 9), IndexError),
    (dict(data=np.arange(20.0).reshape(10, 2), pred=[1] * 11), IndexError),
    (dict(data=np.array([["a", "b"]] * 10), pred=[1] * 10), ValueError),
], ids=["no-data", "short-predictions", "long-predictions", "text-array"])
def test_individual_fairness_errors(kwargs, error):
    with pytest.raises(error):
        individual_fairness(**kwargs)


def test_individual_fairness_is_nan_without_defined_distances():
    data = clusters()
    data[3, 1] = np.nan
    pred = np.array([1] * 10 + [0] * 10)
    assert math.isnan(individual_fairness(data=data, pred=pred).value)
    frame = pd.DataFrame({"x": [1.0, None] * 10, "kind": ["a", "b"] * 10})
    assert math.isnan(individual_fairness_cf(pred=pred, data=frame, protected=["f"] * 20,
                                             **CF).value)


def test_individual_fairness_dispatches_on_data():
    proxy_bias_metric("individual_fairness", Frame)(lambda **kwargs: 0.25)
    assert individual_fairness(data=Frame(), pred=[1]).value == 0.25
