import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics as metrics_package
import tamrix_helmsy.core.metrics.accuracy as accuracy_package
import tamrix_helmsy.core.metrics.accuracy.metrics as family
from tamrix_helmsy.core.metrics.accuracy import (ACCURACY_METRICS_REGISTRY, AccuracyMetric,
                                                 accuracy, accuracy_metric,
                                                 proxy_accuracy_metric,
                                                 reset_accuracy_metric_registry, true_neg_rate,
                                                 true_pos_rate)

HANDLERS = getattr(family, "__ACCURACY_METRIC_HANDLER_REGISTRY")


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(ACCURACY_METRICS_REGISTRY)
    handlers = {name: dict(table) for name, table in HANDLERS.items()}
    yield
    ACCURACY_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_package_surfaces():
    assert accuracy_package.__all__ == [
        "ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
        "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate",
        "reset_accuracy_metric_registry"]
    assert metrics_package.__all__ == [
        "accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric",
        "proxy_bias_metric", "proxy_encoding_metric", "proxy_recommender_metric",
        "proxy_timeseries_metric", "recommender_metric", "timeseries_metric"]
    assert metrics_package.accuracy_metric is family.accuracy_metric
    assert metrics_package.proxy_accuracy_metric is family.proxy_accuracy_metric
    for name in ("zscore", "missing_categories", "anderson_darling", "true_pos_rate"):
        assert not hasattr(metrics_package, name)
    assert ACCURACY_METRICS_REGISTRY == [accuracy, true_pos_rate, true_neg_rate]
    assert [f.__name__ for f in ACCURACY_METRICS_REGISTRY] == [
        "accuracy", "true_pos_rate", "true_neg_rate"]
    assert getattr(family, "__final_metric_counts") == {"ACCURACY_METRICS": 3}


def test_record_is_frozen_and_hashable():
    record = AccuracyMetric(name="accuracy", value=0.5)
    assert record == AccuracyMetric(name="accuracy", value=0.5)
    assert hash(record) == hash(AccuracyMetric(name="accuracy", value=0.5))
    with pytest.raises(AttributeError):
        record.value = 1.0


PRED, LABEL = [1, 0, 1, 1], [1, 1, 0, 1]


@pytest.mark.parametrize("convert", [list, np.array, lambda v: np.array(v, dtype=np.int32),
                                     lambda v: np.array(v, dtype=float),
                                     lambda v: np.array(v, dtype=bool),
                                     lambda v: np.array(v, dtype=object),
                                     lambda v: pd.Series(v, index=range(10, 10 + len(v)))],
                         ids=["list", "int64", "int32", "float", "bool", "object", "series"])
def test_values_for_every_input_kind(convert):
    pred, label = convert(PRED), convert(LABEL)
    assert accuracy(pred=pred, label=label) == AccuracyMetric(name="accuracy", value=0.5)
    tpr = true_pos_rate(pred=pred, label=label,
                        positive_outcome_label=1)
    assert tpr.name == "true_pos_rate" and tpr.value == pytest.approx(2 / 3)
    tnr = true_neg_rate(pred=pred, label=label, negative_outcome_label=0)
    assert tnr.name == "true_neg_rate" and tnr.value == 0.0
    for record in (accuracy(pred=pred, label=label), tpr, tnr):
        assert type(record.value) is float


def test_series_compare_by_position_not_index():
    pred = pd.Series(["y", "n", "y"], index=[3, 2, 1])
    label = pd.Series(["y", "y", "y"], index=[1, 2, 3])
    assert accuracy(pred=pred, label=label).value == pytest.approx(2 / 3)
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label="y").value == (
        pytest.approx(2 / 3))


@pytest.mark.parametrize("pred, label, kwargs", [
    ([], [], {}),
    (PRED, LABEL, {}),
    (PRED, LABEL, {"positive_outcome_label": 7, "negative_outcome_label": 7}),
    (np.array(PRED, dtype=float), np.array(LABEL, dtype=float),
     {"positive_outcome_label": "1", "negative_outcome_label": None}),
], ids=["empty", "outcome-not-given", "outcome-absent", "float-vs-text-outcome"])
def test_undefined_rates_are_nan(pred, label, kwargs):
    assert math.isnan(true_pos_rate(pred=pred, label=label, **kwargs).value)
    assert math.isnan(true_neg_rate(pred=pred, label=label, **kwargs).value)
    if not len(pred):
        assert math.isnan(accuracy(pred=pred, label=label).value)


def test_nan_labels_equal_nothing():
    pred = np.array([np.nan, 1.0, 0.0])
    label = np.array([np.nan, 1.0, 1.0])
    assert accuracy(pred=pred, label=label).value == pytest.approx(1 / 3)
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=1.0).value == 0.5


def test_large_arrays_match_numpy():
    rng = np.random.default_rng(3)
    pred, label = rng.integers(0, 2, 100_001), rng.integers(0, 2, 100_001)
    assert accuracy(pred=pred, label=label).value == float(np.mean(pred == label))
    positives = label == 1
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value == (
        float(np.sum((pred == label) & positives) / np.sum(positives)))
    # Out of the element type's range: no label matches.
    assert math.isnan(true_pos_rate(pred=pred.astype(np.int8), label=label.astype(np.int8),
                                    positive_outcome_label=1000).value)


def test_extra_keywords_are_ignored():
    plain = accuracy(pred=PRED, label=LABEL)
    assert accuracy(data=pd.DataFrame({"a": [1]}), pred=PRED, label=LABEL, protected="p",
                    privileged=1, unprivileged=0, positive_outcome_label=1) == plain


def test_data_and_pred_missing_is_a_clear_error():
    with pytest.raises(ValueError, match=r"^None of the specified argument names \('data', "
                                         r"'pred'\) were found in kwargs\.$"):
        accuracy(data=None, label=LABEL)


def test_backend_handlers_by_exact_type():
    assert family.get_proxy_metric_handler("accuracy", Frame) is None
    assert family.get_proxy_metric_handler("no_such_metric", Frame) is None
    calls = []

    @proxy_accuracy_metric("accuracy", Frame)
    def first(**kwargs):
        return 0.1

    @proxy_accuracy_metric("accuracy", Frame)
    def handler(**kwargs):
        calls.append(kwargs)
        return 0.9

    assert handler.__name__ == "handler"  # returned unchanged
    frame = Frame()
    assert accuracy(data=frame, pred="column", label="target") == AccuracyMetric(
        name="accuracy", value=0.9)
    assert calls == [{"data": frame, "pred": "column", "label": "target"}]
    # Neither a subclass instance nor the base of a subclass registration finds a handler.
    assert accuracy(data=SubFrame(), pred=PRED, label=LABEL).value == 0.5
    assert len(calls) == 1
    proxy_accuracy_metric("true_pos_rate", SubFrame)(lambda **kwargs: 1.0)
    assert true_pos_rate(data=Frame(), pred=PRED, label=LABEL,
                         positive_outcome_label=1).value == pytest.approx(2 / 3)


def test_custom_metrics_and_reset():
    def quarter(pred, label, **kwargs):
        return 0.25

    def count(pred, label, **kwargs):
        return len(pred)

    wrapped = metrics_package.accuracy_metric(quarter)
    again = accuracy_metric(quarter)
    accuracy_metric(count)
    assert wrapped is not again and wrapped.__name__ == again.__name__ == "quarter"
    assert ACCURACY_METRICS_REGISTRY[3:] == [wrapped, again, ACCURACY_METRICS_REGISTRY[5]]
    assert wrapped(pred=PRED, label=LABEL) == AccuracyMetric(name="quarter", value=0.25)
    assert ACCURACY_METRICS_REGISTRY[5](PRED, LABEL) == AccuracyMetric(name="count", value=4)

    assert family.register_accuracy_metric(quarter) is quarter
    assert family.register_accuracy_metric(quarter) is quarter
    assert ACCURACY_METRICS_REGISTRY.count(quarter) == 1

    proxy_accuracy_metric("accuracy", Frame)(lambda **kwargs: 0.0)
    assert reset_accuracy_metric_registry() is None
    assert ACCURACY_METRICS_REGISTRY == [accuracy, true_pos_rate, true_neg_rate]
    assert family.get_proxy_metric_handler("accuracy", Frame) is not None

    del ACCURACY_METRICS_REGISTRY[1:]
    reset_accuracy_metric_registry()
    assert ACCURACY_METRICS_REGISTRY == [accuracy]


def test_errors_of_handlers_and_metrics_propagate():
    def broken(**kwargs):
        raise RuntimeError("handler failed")

    proxy_accuracy_metric("accuracy", Frame)(broken)
    with pytest.raises(RuntimeError, match="handler failed"):
        accuracy(data=Frame(), pred=PRED, label=LABEL)
    with pytest.raises(ValueError):
        accuracy(pred=[1, 2, 3], label=[1, 2])
