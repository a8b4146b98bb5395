"""The group fairness metric family: registry, dispatch and the four group metrics."""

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
                                             equal_opportunity, proxy_bias_metric,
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


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_package_and_module_surface():
    assert bias_package.__all__ == [
        "BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity",
        "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "proxy_bias_metric",
        "reset_bias_metric_registry"]
    assert BIAS_METRICS_REGISTRY == [demographic_parity, equal_odds_tpr, equal_odds_tnr,
                                     equal_opportunity]
    assert [f.__name__ for f in BIAS_METRICS_REGISTRY] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
    assert getattr(family, "__final_metric_counts") == {"BIAS_METRICS": 4}
    assert family.NUMBER_OF_NEAREST_NEIGHBORS == 10
    assert metrics_package.bias_metric is bias_metric
    assert metrics_package.proxy_bias_metric is proxy_bias_metric
    record = BiasMetric(name="x", value=0.5)
    with pytest.raises(AttributeError):
        record.value = 1.0
    # The neighbour-based metrics join the family later and say so until then.
    for name in ("individual_fairness", "individual_fairness_cf"):
        with pytest.raises(AttributeError, match=f"'{name}' of tamrix_helmsy.core.metrics.bias is "
                                                 "not available yet"):
            getattr(bias_package, name)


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
    assert [f.__name__ for f in BIAS_METRICS_REGISTRY] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
