"""Metrics compared between the privileged and the unprivileged rows, and changed predictions."""

import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics.bias.metrics as bias_family
from tamrix_helmsy.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate
from tamrix_helmsy.core.metrics.bias import (BIAS_METRICS_REGISTRY, bias_metric,
                                             demographic_parity, equal_odds_tnr,
                                             proxy_bias_metric, reset_bias_metric_registry)
from tamrix_helmsy.core.metrics.metrics import metric_diff, metric_protected, predictions_changed

# The built-in metrics that read predictions and labels only.
BUILTINS = [*BIAS_METRICS_REGISTRY[:4], accuracy, true_pos_rate, true_neg_rate]
HANDLERS = getattr(bias_family, "__BIAS_METRIC_HANDLER_REGISTRY")


@pytest.fixture(autouse=True)
def restore_registries():
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    reset_bias_metric_registry()
    HANDLERS.clear()
    HANDLERS.update(handlers)


def groups(**kwargs):
    base = dict(pred=pd.Series([1, 1, 0, 1, 0, 0, 1]), label=pd.Series([1, 0, 0, 1, 1, 0, 1]),
                protected=pd.Series(["m", "m", "m", "f", "f", "f", "x"]), privileged="m",
                unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
    base.update(kwargs)
    return base


def reference(metric, pred, label, protected, privileged, unprivileged, **outcomes):
    """The metric run by hand on each group's rows."""
    out = []
    for values in (privileged, unprivileged):
        rows = np.isin(protected, values)
        out.append(metric(pred=pred[rows], label=label[rows], **outcomes).value)
    return out


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b)


def test_plain_difference_also_when_a_group_value_is_zero():
    # Privileged rows "m": one of two negatives predicted correctly (0.5); unprivileged "f": the
    # only negative predicted wrongly (0.0). The gap is 0.5, not undefined.
    kwargs = groups(pred=pd.Series([1, 1, 0, 1, 1, 1, 1]))
    assert metric_protected(equal_odds_tnr, **kwargs) == {
        "equal_odds_tnr": ("privileged", 0.5, "unprivileged", 0.0)}
    assert metric_diff(metric=equal_odds_tnr, **kwargs) == {"equal_odds_tnr": 0.5}
    swapped = metric_diff(metric=equal_odds_tnr, **{**kwargs, "privileged": "f",
                                                    "unprivileged": "m"})
    assert swapped == {"equal_odds_tnr": -0.5}
    # A group without the outcome has an undefined rate, and so has the gap.
    gap = metric_diff(metric=true_pos_rate, **groups(privileged="nobody"))["true_pos_rate"]
    assert math.isnan(gap)


def test_counterfactual_metric_is_never_computed():
    calls = []

    def individual_fairness_cf(**kwargs):
        calls.append(kwargs)
        return 1.0

    GENERIC_CALCULATION_HANDLERS["metric_diff"][pd.DataFrame] = lambda **kw: calls.append(kw)
    try:
        gap = metric_diff(metric=individual_fairness_cf, data=pd.DataFrame({"a": [1]}), **groups())
        values = metric_protected(individual_fairness_cf, **groups())
    finally:
        del GENERIC_CALCULATION_HANDLERS["metric_diff"][pd.DataFrame]
    assert math.isnan(gap["individual_fairness_cf"]) and calls == []
    label, first, other, second = values["individual_fairness_cf"]
    assert (label, other) == ("privileged", "unprivileged")
    assert math.isnan(first) and math.isnan(second)
    with pytest.raises(AttributeError):
        metric_diff(pred=[1])


PRED_LABEL = {
    "int64": (np.array([1, 0, 1, 1, 0, 1, 0, 0]), np.array([1, 1, 0, 1, 0, 0, 0, 1])),
    "int32": (np.array([1, 0, 1, 1, 0, 1, 0, 0], np.int32), np.array([1, 1, 0, 1, 0, 0, 0, 1],
                                                                     np.int32)),
    "bool": (np.array([1, 0, 1, 1, 0, 1, 0, 0], bool), np.array([1, 1, 0, 1, 0, 0, 0, 1], bool)),
    "float-nan": (np.array([1.0, 0.0, np.nan, 1.0, 0.0, 1.0, 0.0, 0.0]),
                  np.array([1.0, 1.0, 1.0, 1.0, 0.0, np.nan, 0.0, 1.0])),
    "text": (np.array(list("ynyynynn"), dtype=object), np.array(list("yynynnny"), dtype=object)),
    "mixed-kinds": (np.array([1, 0, 1, 1, 0, 1, 0, 0]), np.array([1.0, 1, 0, 1, 0, 0, 0, 1])),
    "nullable": (pd.array([1, 0, 1, 1, 0, 1, 0, 0], dtype="Int64"),
                 pd.array([1, 1, 0, 1, 0, 0, 0, 1], dtype="Int64")),
}
PROTECTED = {
    "text": (pd.Series(list("abcabcab")), "a", ["b", "c"]),
    "integers": (np.array([0, 1, 2, 0, 1, 2, 0, 1]), 0, [1]),
    "mixed-objects": (np.array([1, 1.0, True, "1", None, np.nan, 2, 1], dtype=object), [1],
                      [None, np.nan]),
    "overlapping": (pd.Series(list("abcabcab")), ["a", "b"], ["b"]),
}


@pytest.mark.parametrize("kind", PRED_LABEL)
@pytest.mark.parametrize("groups_of", PROTECTED)
def test_builtin_metrics_match_the_metric_on_each_group(kind, groups_of):
    pred, label = PRED_LABEL[kind]
    protected, privileged, unprivileged = PROTECTED[groups_of]
    pos, neg = ("y", "n") if kind == "text" else (1, 0)
    for metric in BUILTINS:
        got = metric_protected(metric, pred=pred, label=label, protected=protected,
                               data=pd.DataFrame({"x": range(8)}), privileged=privileged,
                               unprivileged=unprivileged, positive_outcome_label=pos,
                               negative_outcome_label=neg)[metric.__name__]
        want = reference(metric, pred, label, protected, privileged, unprivileged,
                         positive_outcome_label=pos, negative_outcome_label=neg)
        assert got[0] == "privileged" and got[2] == "unprivileged"
        assert same(got[1], want[0]) and same(got[3], want[1]), metric.__name__


def test_own_metrics_get_each_groups_rows_and_features():
    seen = []

    @bias_metric
    def rows(pred, label, data=None, **kwargs):
        seen.append((list(pred), list(label), None if data is None else data["x"].tolist(),
                     sorted(kwargs)))
        return len(pred)

    data = pd.DataFrame({"x": range(7)})
    assert metric_diff(metric=rows, data=data, **groups()) == {"rows": 0}
    assert seen == [([1, 1, 0], [1, 0, 0], [0, 1, 2], ["negative_outcome_label",
                                                       "positive_outcome_label"]),
                    ([1, 0, 0], [1, 1, 0], [3, 4, 5], ["negative_outcome_label",
                                                       "positive_outcome_label"])]
    seen.clear()
    metric_protected(rows, **groups())
    assert [entry[2] for entry in seen] == [None, None]  # no data: no data keyword


@pytest.mark.parametrize("protected, privileged, unprivileged", [
    (["a", "b", np.nan, None, "a", 1, 1.0, True], ["a", np.nan], [None, 1]),
    ([np.nan, np.nan, "x", "x"], np.nan, "x"),
    ([1, 1.0, True, "1", 2], 1, "1"),
    (pd.Series(list("mfmf"), dtype="category"), "m", ["f"]),
    ([], "a", "b"),
], ids=["mixed", "nan-never-equal", "numbers-and-text", "categorical", "empty"])
def test_group_membership_is_numpy_isin(protected, privileged, unprivileged):
    @bias_metric
    def size(pred, **kwargs):
        return len(pred)

    if isinstance(protected, list):
        protected = pd.Series(protected, dtype=object)
    n = len(protected)
    values = metric_protected(size, pred=np.zeros(n), label=np.zeros(n), protected=protected,
                              privileged=privileged, unprivileged=unprivileged)["size"]
    assert values == ("privileged", int(np.isin(protected, privileged).sum()),
                      "unprivileged", int(np.isin(protected, unprivileged).sum()))


def test_handlers_of_another_engine():
    class Frame:
        def __getitem__(self, rows):
            return self

    seen = []
    GENERIC_CALCULATION_HANDLERS["metric_diff"][Frame] = \
        lambda *args, **kwargs: seen.append((args, sorted(kwargs))) or 0.125
    try:
        assert metric_diff(demographic_parity, None, None, None, Frame(), None, None, None, None,
                           "extra", colour="red") == {"demographic_parity": 0.125}
        assert metric_diff(metric=demographic_parity, pred=Frame()) == {"demographic_parity": 0.125}
    finally:
        del GENERIC_CALCULATION_HANDLERS["metric_diff"][Frame]
    assert seen[0] == (("extra",), sorted(["metric", "pred", "label", "protected", "data",
                                           "privileged", "unprivileged", "positive_outcome_label",
                                           "negative_outcome_label", "colour"]))
    # A metric handler for the features' type gets each group's feature rows.
    proxy_bias_metric("demographic_parity", pd.DataFrame)(lambda data, **kwargs: len(data) / 10)
    gap = metric_diff(metric=demographic_parity, data=pd.DataFrame({"x": range(7)}), **groups())
    assert gap == {"demographic_parity": 0.0}
    values = metric_protected(demographic_parity, data=pd.DataFrame({"x": range(7)}),
                              **groups(privileged=["m", "x"]))
    assert values == {"demographic_parity": ("privileged", 0.4, "unprivileged", 0.3)}


def test_predictions_changed():
    assert predictions_changed([1, 1, 0, 0], [1, 0, 1, 1], 1, 0) == {
        "pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
        "count_all_pos_changed": 1, "count_all_neg_changed": -1}
    # Other labels take part in no count.
    assert predictions_changed(np.array([2, 1, 0]), np.array([0, 2, 2]), 1, 0) == {
        "pos_outcome_changed": 0, "neg_outcome_changed": 0, "all_outcome_changed": 0,
        "count_all_pos_changed": -1, "count_all_neg_changed": 0}


def test_individual_fairness_runs_on_each_groups_own_rows():
    from tamrix_helmsy.core.metrics.bias import individual_fairness, individual_fairness_cf
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"x": rng.normal(size=40), "y": rng.normal(size=40)})
    protected = np.array(["m", "f"] * 20)
    pred = np.where(protected == "m", 1, np.arange(40) % 4 == 1).astype(int)
    kwargs = dict(pred=pred, label=pred, protected=protected, data=data, privileged="m",
                  unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
    by_hand = [individual_fairness(data=data[protected == g], pred=pred[protected == g]).value
               for g in ("m", "f")]
    assert by_hand[0] == 1.0 and by_hand[1] < 1.0
    assert metric_diff(metric=individual_fairness, **kwargs) == {
        "individual_fairness": pytest.approx(by_hand[0] - by_hand[1])}
    assert math.isnan(metric_diff(metric=individual_fairness_cf, **kwargs)[
        "individual_fairness_cf"])


@pytest.mark.parametrize(
    "protected, privileged, unprivileged",
    [
        (np.array([1, 0, 1, 2, 0, 1, 2]), 1, [0, 2]),
        (np.array([1.0, np.nan, 0.5, 1.0, 0.5, np.nan, 2.0]), [1, 2.0], 0.5),
        (np.array([True, False, True, True, False, False, True]), True, 0),
        (np.array([1, 0, 1, 2, 0, 1, 2], dtype=np.int8), 1, 300),
        (np.array([1, 0, 1, 2, 0, 1, 2]), 1.5, [0, 1.0]),
        (np.array([3, 0, 1, 2, 0, 3, 2], dtype=np.uint16), [3, 1], -1),
    ],
    ids=["ints", "floats-nan", "booleans", "out-of-range", "fractional", "unsigned"],
)
def test_numeric_protected_values_select_rows_as_isin(protected, privileged, unprivileged):
    kwargs = groups(protected=protected, privileged=privileged, unprivileged=unprivileged)
    expected = reference(demographic_parity, kwargs["pred"], kwargs["label"], protected,
                         privileged, unprivileged, positive_outcome_label=1)
    _, first, _, second = metric_protected(demographic_parity, **kwargs)["demographic_parity"]
    assert same(first, expected[0]) and same(second, expected[1])
