"""The Spark accuracy and fairness handlers through the core metrics, the group difference and
individual fairness."""

import math

import pytest

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def core(spark):
    import tamrix_helmsy.spark  # noqa: F401  (registers the handlers)
    from tamrix_helmsy.core.metrics import accuracy, bias
    from tamrix_helmsy.core.metrics.metrics import metric_diff
    return accuracy, bias, metric_diff


@pytest.fixture(scope="module")
def frame(spark):
    rows = [(1, 1, "f"), (1, None, "f"), (0, 0, "f"), (1, 1, "m"), (0, 1, "m"), (0, 0, "m")]
    return spark.createDataFrame(rows, "label int, pred int, sex string")


KW = dict(pred="pred", label="label", positive_outcome_label=1, negative_outcome_label=0,
          protected="sex", privileged="m", unprivileged="f")


@pytest.mark.parametrize("name, expected", [
    ("accuracy", 4 / 6), ("true_pos_rate", 2 / 3), ("true_neg_rate", 2 / 3)])
def test_accuracy_metrics_on_spark_frames(core, frame, name, expected):
    result = getattr(core[0], name)(data=frame, **KW)
    assert result.name == name and isinstance(result.value, float)
    assert result.value == pytest.approx(expected)


@pytest.mark.parametrize("name, expected", [
    ("demographic_parity", 3 / 6), ("equal_odds_tpr", 2 / 3), ("equal_opportunity", 2 / 3),
    ("equal_odds_tnr", 2 / 3)])
def test_group_metrics_on_spark_frames(core, frame, name, expected):
    assert getattr(core[1], name)(data=frame, **KW).value == pytest.approx(expected)


def test_metrics_without_rows_in_scope_are_nan(core, frame):
    accuracy, bias, _ = core
    empty = frame.limit(0)
    assert math.isnan(accuracy.accuracy(data=empty, **KW).value)
    assert math.isnan(accuracy.true_pos_rate(data=frame, **{**KW, "positive_outcome_label": 7}).value)
    assert math.isnan(bias.demographic_parity(data=empty, **KW).value)
    assert bias.demographic_parity(data=frame, **{**KW, "positive_outcome_label": None}).value == 0.0


def test_metric_diff_is_the_plain_group_difference(core, frame):
    _, bias, metric_diff = core
    # m: predictions 1, 1, 0 -> 2/3; f: 1, null, 0 -> 1/3.
    out = metric_diff(metric=bias.demographic_parity, data=frame, **KW)
    assert out == {"demographic_parity": pytest.approx(1 / 3)}
    # An unprivileged value of 0 is a value: the difference, not NaN.
    zero = metric_diff(metric=bias.demographic_parity, data=frame,
                       **{**KW, "unprivileged": "f", "positive_outcome_label": 5})
    assert zero == {"demographic_parity": 0.0}
    both = metric_diff(metric=bias.demographic_parity, data=frame,
                       **{**KW, "privileged": ["m", "f"]})
    assert both["demographic_parity"] == pytest.approx(0.5 - 1 / 3)
    assert math.isnan(metric_diff(metric=bias.individual_fairness_cf, data=frame,
                                  **KW)["individual_fairness_cf"])


def test_individual_fairness_over_neighbourhoods(spark, core):
    bias = core[1]
    persisted = spark.sparkContext._jsc.sc().getPersistentRDDs().size()
    # Two far groups of ten equal rows, predictions constant per group: perfectly consistent.
    rows = [(1.0, 0.0, "a", 0) for _ in range(10)] + [(0.0, 100.0, "b", 1) for _ in range(10)]
    df = spark.createDataFrame(rows, "pred double, x double, group string, label int")
    assert bias.individual_fairness(data=df, pred="pred", label="label",
                                    positive_outcome_label=1).value == pytest.approx(1.0)
    half = spark.createDataFrame([(float(i % 2), float(i), "a", 0) for i in range(10)],
                                 "pred double, x double, group string, label int")
    assert bias.individual_fairness(data=half, pred="pred", label="label").value == 0.5
    # Under ten rows there is no neighbourhood: NaN, as the core answers.
    assert math.isnan(bias.individual_fairness(data=half.limit(9), pred="pred",
                                               label="label").value)
    # Its cache is released on return: nothing more is persisted than before.
    assert spark.sparkContext._jsc.sc().getPersistentRDDs().size() == persisted


def test_individual_fairness_equals_scikit_learn_over_many_partitions(spark, core):
    import numpy as np
    from sklearn.neighbors import NearestNeighbors

    bias = core[1]
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 3))
    pred = (x[:, 0] + rng.normal(scale=0.5, size=300) > 0).astype(int)
    rows = [(int(p), float(a), float(b), int(c > 0), "g", 1 - int(p))
            for p, (a, b, c) in zip(pred, x)]
    # Several partitions, so that the rows' order across the two passes matters.
    df = spark.createDataFrame(rows, "pred long, a double, b double, flag int, g string, y int")
    df = df.repartition(3)
    ordered = df.collect()
    features = np.array([[r.a, r.b, r.flag] for r in ordered])
    p = np.array([r.pred for r in ordered])
    found = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(features).kneighbors(
        features, return_distance=False)
    expected = 1.0 - float(np.mean(np.abs(p - p[found].mean(axis=1))))
    value = bias.individual_fairness(data=df, pred="pred", label="y").value
    assert value == pytest.approx(expected, rel=1e-12, abs=0)


def test_individual_fairness_keeps_spark_errors_for_missing_values(spark, core):
    bias = core[1]
    rows = [(float(i % 2), float(i) if i != 4 else None, 0) for i in range(12)]
    df = spark.createDataFrame(rows, "pred double, x double, label int")
    # The assembler refuses a missing feature value; the error is Spark's own.
    with pytest.raises(Exception, match="(?i)null|nan|invalid"):
        bias.individual_fairness(data=df, pred="pred", label="label")
    missing = spark.createDataFrame([(None if i == 3 else float(i % 2), float(i), 0)
                                     for i in range(12)], "pred double, x double, label int")
    # A missing prediction makes the neighbour means fail.
    with pytest.raises(TypeError):
        bias.individual_fairness(data=missing, pred="pred", label="label")
