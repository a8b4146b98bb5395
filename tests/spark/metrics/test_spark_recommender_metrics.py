"""The Spark recommender metrics, reached through the library's metric functions: worked values,
the shared column checks, and frames that fail a division under ANSI arithmetic."""

import math

import numpy as np
import pytest

from tamrix_helmsy.core.metrics.recommender import metrics as M

USER_ITEM = "user_id string, item_id string, score double"
LABELS = "user_id string, item_id string, engagement double"


@pytest.fixture(scope="module")
def df(spark):
    assert spark.conf.get("spark.sql.ansi.enabled") == "true"
    import tamrix_helmsy.spark  # noqa: F401  (registers the handlers)

    def make(rows, schema=USER_ITEM):
        return spark.createDataFrame(rows, schema)
    return make


@pytest.fixture(scope="module")
def cached_blocks(spark):
    return lambda: spark.sparkContext._jsc.getPersistentRDDs().size()


def value(metric, **kwargs):
    result = metric(**kwargs)
    assert result.name == metric.__name__
    return result.value


def test_precision_recall_f1_pair_by_join(df):
    pred = df([("u1", "i1", 0.9), ("u1", "i2", 0.2), ("u2", "i1", 0.7), ("u2", "i3", 0.6)])
    label = df([("u1", "i1", 1.0), ("u1", "i2", 1.0), ("u2", "i1", 0.0), ("u3", "i9", 1.0)],
               LABELS)
    # Extra keywords meant for other metrics are ignored.
    args = dict(pred=pred, label=label, item_metadata=pred, k=2, metric_thresholds={})
    assert [value(m, **args) for m in (M.precision, M.recall_score, M.f1_score)] == [0.5] * 3
    none_predicted = dict(pred=pred, label=label, relevance_threshold=0.95)
    assert math.isnan(value(M.precision, **none_predicted))
    assert value(M.recall_score, **none_predicted) == 0.0
    assert math.isnan(value(M.f1_score, **none_predicted))
    empty = df([], USER_ITEM)
    assert math.isnan(value(M.precision, pred=empty, label=label))


RANKED_PRED = [("u1", "A", 4.0), ("u1", "B", 3.0), ("u1", "C", 2.0), ("u1", "D", 1.0),
               ("u2", "A", 5.0), ("u3", "G", 4.8), ("u3", "H", 3.6)]
RANKED_LABEL = [("u1", "A", 5.0), ("u1", "B", 4.0), ("u1", "C", 1.0), ("u1", "D", 5.0),
                ("u2", "A", 2.0), ("u3", "H", 3.5)]


@pytest.mark.parametrize("users, k, expected_map, expected_mar", [
    ({"u1"}, 3, 0.75, 0.5),
    ({"u1", "u2", "u3"}, 3, 0.875, 0.75),
    ({"u1", "u2", "u3"}, 1, 1.0, 1.0),
    ({"u1"}, 4, 1.75 / 3, 1 / 3),
    ({"u2"}, 3, math.nan, math.nan),
], ids=["u1", "three-users", "k1", "k4", "no-relevant-user"])
def test_map_and_mar_at_k(df, users, k, expected_map, expected_mar):
    pred = df([r for r in RANKED_PRED if r[0] in users])
    label = df([r for r in RANKED_LABEL if r[0] in users], LABELS)
    got = [value(M.map_at_k, pred=pred, label=label, k=k),
           value(M.mar_at_k, pred=pred, label=label, k=k)]
    assert got == pytest.approx([expected_map, expected_mar], nan_ok=True)


def test_ndcg_and_zero_engagement_under_ansi(df):
    pred = df([("u1", "A", 0.9), ("u1", "B", 0.8), ("u1", "C", 0.1)])
    label = df([("u1", "A", 0.0), ("u1", "B", 3.0), ("u1", "C", 1.0)], LABELS)
    assert value(M.ndcg, pred=pred, label=label, k=2) == pytest.approx(0.52130, abs=1e-5)
    assert value(M.ndcg, pred=pred, label=label, k=3) == pytest.approx(0.65900, abs=1e-5)
    # A user whose top-k engagement is all 0 has no NDCG and is left out.
    zero_pred = df([("u1", "A", 0.9), ("u1", "B", 0.8), ("u1", "C", 0.1), ("u9", "A", 1.0)])
    zero_label = label.union(df([("u9", "A", 0.0)], LABELS))
    assert value(M.ndcg, pred=zero_pred, label=zero_label, k=2) == pytest.approx(0.52130, abs=1e-5)
    assert math.isnan(value(M.ndcg, pred=df([("u9", "A", 1.0)]),
                            label=df([("u9", "A", 0.0)], LABELS)))


def test_mae_rmse_and_coverage(df):
    pred = df([("u1", "A", 4.0), ("u1", "B", 2.0), ("u1", "C", 9.0)])
    label = df([("u1", "A", 3.0), ("u1", "B", 5.0), ("u2", "C", 1.0)], LABELS)
    assert value(M.mae, pred=pred, label=label) == 2.0
    assert value(M.rmse, pred=pred, label=label) == pytest.approx(math.sqrt(5.0))
    assert math.isnan(value(M.mae, pred=pred, label=df([("u3", "A", 1.0)], LABELS)))
    cover = df([("u1", "A", 0.7), ("u2", "A", 0.1), ("u1", "B", 0.3), ("u1", "C", 0.5),
                ("u1", None, 0.9), ("u2", "E", None)])
    # A, C and the null item reach the threshold, out of A, B, C, E and the null item.
    assert value(M.coverage, pred=cover) == pytest.approx(3 / 5)
    assert math.isnan(value(M.coverage, pred=df([], USER_ITEM)))


@pytest.mark.parametrize("call, message, error", [
    (dict(pred="no user"), 'Unable to find user column "user_id" in predictions.', ValueError),
    (dict(label="no item"), 'Unable to find item column "item_id" in labels/ground truth.',
     ValueError),
    (dict(user_col="uid"), 'Unable to find user column "uid" in predictions.', ValueError),
    (dict(pred="keys only"), "list index out of range", IndexError),
], ids=["user-in-pred", "item-in-label", "custom-user", "no-value-column"])
@pytest.mark.parametrize("metric", [M.precision, M.recall_score, M.map_at_k, M.ndcg, M.mae],
                         ids=lambda m: m.__name__)
def test_column_checks(df, metric, call, message, error):
    frames = {"no user": df([("i1", 1.0)], "item_id string, score double"),
              "no item": df([("u1", 1.0)], "user_id string, engagement double"),
              "keys only": df([("u1", "i1")], "user_id string, item_id string")}
    pred = frames.get(call.get("pred"), df([("u1", "i1", 1.0)]))
    label = frames.get(call.get("label"), df([("u1", "i1", 1.0)], LABELS))
    kwargs = {"user_col": call["user_col"]} if "user_col" in call else {}
    with pytest.raises(error, match=f"^{message}$".replace(".", r"\.")):
        metric(pred=pred, label=label, **kwargs)


@pytest.mark.parametrize("metric", [M.map_at_k, M.mar_at_k, M.ndcg], ids=lambda m: m.__name__)
def test_k_must_be_positive_before_the_column_checks(df, metric):
    keys_missing = df([(1.0,)], "score double")
    with pytest.raises(ValueError, match=r"^k must be a positive number\.$"):
        metric(pred=keys_missing, label=keys_missing, k=0)


def pairwise_personalisation(profiles):
    units = [p / np.linalg.norm(p) for p in profiles if np.linalg.norm(p) > 0]
    sims = [a @ b for i, a in enumerate(units) for b in units[i + 1:]]
    return 1.0 - float(np.mean(sims)) if sims else math.nan


def test_diversity_metrics_worked_values_and_zero_vectors(df, spark, cached_blocks):
    meta = spark.createDataFrame([("i1", 1.0, 0.0), ("i2", 0.0, 1.0), ("i3", 1.0, 1.0),
                                  ("z", 0.0, 0.0)], ["item_id", "f1", "f2"])
    before = cached_blocks()
    ils = df([("u1", "i1", 3.0), ("u1", "i2", 2.0), ("u1", "i3", 1.0), ("u2", "i3", 1.0),
              ("u2", "i3", 0.5)])
    assert value(M.intra_list_similarity, pred=ils, item_metadata=meta) == pytest.approx(
        (0 + 2 * math.sqrt(0.5)) / 3)
    # A zero vector's pairs are left out (no division error under ANSI arithmetic).
    with_zero = ils.union(df([("u3", "i1", 1.0), ("u3", "z", 0.5)]))
    assert value(M.intra_list_similarity, pred=with_zero, item_metadata=meta) == pytest.approx(
        (0 + 2 * math.sqrt(0.5)) / 3)
    users = df([("u1", "i1", 3.0), ("u1", "i2", 1.0), ("u2", "i1", 2.0), ("u3", "i2", 5.0)])
    assert value(M.personalisation, pred=users, item_metadata=meta) == pytest.approx(0.5784, abs=1e-4)
    # A zero profile and a user whose scores sum to 0 are left out, as their pairs are.
    extra = users.union(df([("u4", "z", 1.0), ("u5", "i1", 1.0), ("u5", "i2", -1.0)]))
    assert value(M.personalisation, pred=extra, item_metadata=meta) == pytest.approx(0.5784, abs=1e-4)
    assert math.isnan(value(M.personalisation, pred=users.filter("user_id = 'u1'"),
                            item_metadata=meta))
    assert cached_blocks() == before


def test_personalisation_equals_the_pairwise_mean(df, spark):
    rng = np.random.default_rng(7)
    items = [f"i{j}" for j in range(12)]
    features = rng.integers(0, 3, size=(12, 4)).astype(float)
    meta = spark.createDataFrame([(items[j], *map(float, features[j])) for j in range(12)],
                                 ["item_id", "a", "b", "c", "d"])
    rows, profiles = [], []
    for u in range(25):
        chosen = rng.choice(12, size=3, replace=False)
        scores = rng.uniform(0.5, 5.0, size=3)
        rows += [(f"u{u}", items[j], float(s)) for j, s in zip(chosen, scores)]
        profiles.append((scores / scores.sum()) @ features[chosen])
    got = value(M.personalisation, pred=df(rows), item_metadata=meta, k=3)
    assert got == pytest.approx(pairwise_personalisation(profiles), abs=1e-9)


@pytest.mark.parametrize("metric", [M.personalisation, M.intra_list_similarity],
                         ids=lambda m: m.__name__)
def test_item_metadata_checks(df, spark, metric):
    pred = df([("u1", "i1", 1.0)])
    only_items = spark.createDataFrame([("i1",)], ["item_id"])
    with pytest.raises(ValueError, match=r"^Item metadata does not contain any columns other "
                                         r"than item_id\.$"):
        metric(pred=pred, item_metadata=only_items)
    with pytest.raises(ValueError, match=r"^Item metadata does not contain the index column "
                                         r"item_id\.$") as error:
        metric(pred=pred, item_metadata=spark.createDataFrame([(1.0,)], ["f"]))
    assert isinstance(error.value.__cause__, ValueError)
    with pytest.raises(ValueError, match=r"^metadata is not a dataframe\.$"):
        metric(pred=pred, item_metadata=only_items.toPandas())


def test_map_and_mar_leave_nothing_cached(df, cached_blocks):
    pred, label = df(RANKED_PRED), df(RANKED_LABEL, LABELS)
    before = cached_blocks()
    value(M.map_at_k, pred=pred, label=label)
    value(M.mar_at_k, pred=pred, label=label)
    assert cached_blocks() == before


DRIFT = "timestamp int, p double, l double"


@pytest.mark.parametrize("rows, concept, prediction", [
    ([], 0.0, 0.0),
    ([(1, 1.0, 0.0), (1, 2.0, 0.0)], 0.0, 0.0),
    ([(2, 3.0, 0.0), (1, 1.0, 0.0)], 2.0, 1.0),
    ([(1, 1.0, 0.0), (2, 3.0, 1.0), (3, 4.0, 0.0)], 1.5, 0.58),
    # A window without any error is left out of concept drift; it does not fail the metric.
    # Prediction drift reads its missing mean as 0.0, the next change then relative to 1e-10.
    ([(1, 1.0, 0.0), (2, None, 1.0), (3, 3.0, 0.0)], 2.0, 7500000000.25),
    ([(1, 1.0, 0.0), (2, 2.125, 0.0)], 1.12, 0.56),
    # After a negative mean, the change is relative to the mean's magnitude.
    ([(1, -2.0, 0.0), (2, -1.0, 0.0)], 1.0, 0.25),
], ids=["empty", "one-window", "reverse-order", "three-windows", "null-window", "half-even",
        "negative-mean"])
def test_drift_over_time_windows(spark, df, rows, concept, prediction):
    data = spark.createDataFrame(rows, DRIFT)
    assert value(M.concept_drift, pred="p", label="l", data=data) == concept
    assert value(M.prediction_drift, pred="p", data=data, label="l") == prediction


def test_reconstruction_loss_skips_nulls(spark):
    from tamrix_helmsy.spark.metrics.recommender.metrics import spark_reconstruction_loss
    data = spark.createDataFrame([(1.0, 1.0), (2.0, 1.0), (3.0, 1.0), (None, 1.0), (5.0, None)],
                                 "p double, l double")
    assert value(M.reconstruction_loss, pred="p", label="l", data=data, pred_test=None) == 1.67
    assert spark_reconstruction_loss("l", "p", data) == 1.67
