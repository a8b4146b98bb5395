"""The recommender metric family: registry and dispatch, the worked examples of every metric, and
the ranking and diversity metrics against plain per-user computations."""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics.pairwise import cosine_similarity

import tamrix_helmsy.core.metrics.recommender as rec
from tamrix_helmsy.core.metrics.recommender import metrics as module

NAMES = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse",
         "coverage", "personalisation", "intra_list_similarity", "concept_drift",
         "prediction_drift", "reconstruction_loss"]


def frame(scores, users=None, items=None, name="score"):
    n = len(scores)
    return pd.DataFrame({"user_id": users if users is not None else list(range(n)),
                         "item_id": items if items is not None else list(range(n)),
                         name: scores})


def test_registry_exports_and_reset():
    assert [f.__name__ for f in rec.RECOMMENDER_METRICS_REGISTRY] == NAMES
    assert rec.__all__[0] == "RECOMMENDER_METRICS_REGISTRY" and len(rec.__all__) == 20
    assert getattr(module, "__final_metric_counts") == {"RECOMMENDER_METRICS": 14}

    @rec.recommender_metric
    def mine(pred, **_):
        return 1.5

    assert mine(frame([1.0])) == rec.RecommenderMetric(name="mine", value=1.5)
    assert len(rec.RECOMMENDER_METRICS_REGISTRY) == 15
    rec.reset_recommender_metric_registry()
    assert [f.__name__ for f in rec.RECOMMENDER_METRICS_REGISTRY] == NAMES


def test_dispatch_to_handlers_and_pandas_only():
    class Remote:
        pass

    @rec.proxy_recommender_metric("precision", Remote)
    def remote_precision(pred, label=None, **kwargs):
        return 0.25

    assert rec.precision(Remote(), None) == rec.RecommenderMetric("precision", 0.25)
    with pytest.raises(TypeError, match="First positional argument must be of type"):
        rec.precision([1], [1])
    with pytest.raises(TypeError, match="^pred and label must be pandas dataframes.$"):
        rec.precision(frame([1.0]), [1])
    with pytest.raises(ValueError, match="at least one column that is not a user or item"):
        rec.mae(frame([1.0])[["user_id", "item_id"]], frame([1.0]))
    assert module.get_proxy_metric_handler("unknown", Remote) is None


def test_score_column_and_positives():
    df = pd.DataFrame({"user_id": [1], "item_id": [1], "score": [0.5], "rank": [1]})
    assert module._get_score_column(df=df, user_col="user_id", item_col="item_id") == "score"
    other = pd.DataFrame({"user": [1], "item": [1], "rating": [1]})
    assert module._get_score_column(df=other, user_col="user_id", item_col="item_id") == "user"
    nullable = pd.DataFrame({"s": pd.array([0.5, None, 0.2], dtype="Float64")})
    assert module._get_binary_positives(df=nullable, score_col="s", threshold=0.5).tolist() == [
        True, False, False]


@pytest.mark.parametrize("metric,pred,label,expected", [
    ("precision", [0.9, 0.2, 0.7, 0.6], [1, 0, 0, 1], 2 / 3),
    ("recall_score", [0.9, 0.2, 0.7, 0.6], [1, 0, 0, 1], 1.0),
    ("f1_score", [0.9, 0.2, 0.7, 0.6], [1, 0, 0, 1], 0.8),
    ("precision", [0.1, 0.2], [1, 1], math.nan),
    ("recall_score", [0.1, 0.2], [1, 1], 0.0),
    ("f1_score", [0.9, 0.1], [0, 1], math.nan),
    ("precision", [0.5, np.nan], [0.5, 1], 1.0),
    ("mae", [1, 2, 3], [1, 2, 5], 2 / 3),
    ("rmse", [1, 2, 3], [1, 2, 5], math.sqrt(4 / 3)),
    ("mae", [], [], math.nan),
], ids=["precision", "recall", "f1", "no-predicted", "recall-zero", "f1-disjoint",
        "threshold-and-nan", "mae", "rmse", "empty"])
def test_classification_and_errors(metric, pred, label, expected):
    value = getattr(rec, metric)(frame(pred, name="p"), label=frame(label, name="l"),
                                 k=5, item_metadata=None).value
    assert value == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize("metric,args,expected", [
    ("prediction_drift", ([1, 2, 3], [2, 3, 4]), 0.25),
    ("prediction_drift", ([1, 2, 3, 4], [2, 4, 6, 8]), 1.0),
    ("prediction_drift", ([2, 2], [1.5, 2.5]), 250000.0),
    # A negative training mean scales by its magnitude, not by 1e-06.
    ("prediction_drift", ([-1, -1], [1, 1]), 1.0),
    ("prediction_drift", ([-3, -1], [-3, -1]), 0.0),
    ("prediction_drift", ([], [1]), math.nan),
    ("reconstruction_loss", ([1, 2, 3, 4], [1.5, 2.5]), 0.5),
    ("concept_drift", ([1, 1], [0, 2], [2, 2], [0, 4]), 1.0),
    ("concept_drift", ([2, 2], [0, 4], [1, 1], [0, 2]), 1.0),
], ids=["mean", "mean-and-std", "constant-train", "negative-mean", "identical", "empty",
        "reconstruction", "concept", "concept-swapped"])
def test_train_test_metrics(metric, args, expected):
    names = {"prediction_drift": ["pred", "pred_test"],
             "reconstruction_loss": ["pred", "pred_test"],
             "concept_drift": ["pred", "label", "pred_test", "label_test"]}[metric]
    kwargs = {n: pd.DataFrame({"v": pd.array(a, dtype="Float64")}) for n, a in zip(names, args)}
    value = getattr(rec, metric)(**kwargs, user_col="u").value
    assert value == pytest.approx(expected, nan_ok=True)


def test_coverage():
    pred = frame([0.9, 0.5, 0.1, 0.2], users=[1, 2, 1, 2], items=["a", "a", "b", None])
    assert rec.coverage(pred).value == pytest.approx(1 / 3)
    assert math.isnan(rec.coverage(pred.iloc[:0]).value)
    assert rec.coverage(pred, relevance_threshold=0.15).value == pytest.approx(2 / 3)


def _plain_ranking(pred, label, k, threshold):
    """Per-user loops over the sorted lists, as the metrics are defined."""
    j = pred.merge(label, on=["user_id", "item_id"], how="left")
    aps, ars, ndcgs = [], [], []
    for user in sorted(j.user_id.unique(), reverse=True):
        rows = j[j.user_id == user]
        order = sorted(range(len(rows)), key=lambda i: (math.isnan(rows.p.iloc[i]),
                                                        -np.nan_to_num(rows.p.iloc[i])))
        top = rows.iloc[order[:k]]
        hits, ap, ar_rows, dcg = 0, [], [], 0.0
        relevant = int((top.l >= threshold).sum())
        for rank, (p, l) in enumerate(zip(top.p, top.l), start=1):
            act = l >= threshold
            hits += int(p >= threshold and act)
            if act:
                ap.append(hits / rank if not math.isnan(p) else math.nan)
                ar_rows.append(hits / relevant)
            if not math.isnan(p) and not math.isnan(l):
                dcg += l / math.log2(rank + 1)
        ideal = sorted([x for x in rows.l if not math.isnan(x)], reverse=True)[:k]
        idcg = sum(l / math.log2(r + 1) for r, l in enumerate(ideal, start=1))
        if ap and not all(math.isnan(x) for x in ap):
            aps.append(np.nanmean(ap))
        if ar_rows:
            ars.append(np.mean(ar_rows))
        if idcg != 0:
            ndcgs.append(dcg / idcg)
    mean = lambda xs: float(np.mean(xs)) if xs else math.nan
    return mean(aps), mean(ars), mean(ndcgs)


@pytest.mark.parametrize("k,threshold", [(1, 0.5), (3, 0.5), (5, 0.3)])
def test_ranking_metrics_against_plain_loops(k, threshold):
    rng = np.random.default_rng(k)
    n = 120
    pred = pd.DataFrame({"user_id": rng.integers(0, 15, n), "item_id": np.arange(n),
                         "p": rng.choice([0.1, 0.4, 0.5, 0.7, 0.9], n)})
    label = pred[["user_id", "item_id"]].assign(l=rng.choice([0.0, 0.2, 0.5, 1.0], n))
    label = label.sample(frac=0.9, random_state=1)  # some predicted items have no label
    expected = _plain_ranking(pred, label, k, threshold)
    got = tuple(getattr(rec, m)(pred, label, k=k, relevance_threshold=threshold).value
                for m in ("map_at_k", "mar_at_k", "ndcg"))
    assert got == pytest.approx(expected, nan_ok=True)


def test_ranking_worked_cases():
    one = frame([0.9], users=[1], items=[1], name="p")
    label = frame([1.0], users=[1], items=[1], name="l")
    assert rec.map_at_k(one, label).value == 1.0
    assert rec.ndcg(one, label).value == 1.0
    assert math.isnan(rec.map_at_k(one, label, k=0).value)
    with pytest.raises(TypeError, match="^pred and label must be pandas dataframes.$"):
        rec.ndcg(one, type("Sub", (pd.DataFrame,), {})(label))


def _plain_diversity(pred, meta, k):
    top = (pred.sort_values(["user_id", "s"], ascending=False, kind="stable")
           .groupby("user_id").head(k).merge(meta, on="item_id", how="left"))
    features = [c for c in meta.columns if c != "item_id"]

    def mean_cos(x):
        m = cosine_similarity(x, x)
        n = len(x)
        return (m.sum() - np.trace(m)) / (n * (n - 1)) if n > 1 else np.nan

    ils = np.nanmean([mean_cos(g[features].to_numpy()) for _, g in top.groupby("user_id")])
    top["w"] = top.s / top.groupby("user_id").s.transform("sum")
    profiles = top[features].mul(top.w, axis=0).groupby(top.user_id).sum().to_numpy()
    return ils, 1.0 - mean_cos(profiles)


@pytest.mark.parametrize("k", [2, 4])
def test_diversity_against_scikit_learn(k):
    rng = np.random.default_rng(k)
    n = 300
    pred = pd.DataFrame({"user_id": rng.integers(0, 40, n), "item_id": rng.integers(0, 25, n),
                         "s": rng.random(n)})
    meta = pd.DataFrame({"item_id": np.arange(25),
                         **{f"f{i}": rng.integers(0, 3, 25).astype(float) for i in range(5)}})
    meta.loc[3, ["f0", "f1", "f2", "f3", "f4"]] = 0.0  # a zero row counts 0
    ils, pers = _plain_diversity(pred, meta, k)
    assert rec.intra_list_similarity(pred, meta, k=k).value == pytest.approx(ils, abs=1e-9)
    assert rec.personalisation(pred, meta, k=k).value == pytest.approx(pers, abs=1e-9)


def test_diversity_edges():
    meta = pd.DataFrame({"item_id": [1, 2, 3], "a": [1.0, 2.0, 0.0], "b": [0.0, 0.0, 1.0]})
    pred = pd.DataFrame({"user_id": [1, 1, 2, 2], "item_id": [1, 2, 1, 3],
                         "s": [0.9, 0.8, 0.9, 0.8]})
    # User 1: parallel vectors (1.0); user 2: orthogonal (0.0).
    assert rec.intra_list_similarity(pred, meta).value == pytest.approx(0.5)
    assert math.isnan(rec.intra_list_similarity(pred, meta, k=1).value)
    assert math.isnan(rec.personalisation(pred[pred.user_id == 1], meta).value)
    same = pd.DataFrame({"user_id": [1, 2], "item_id": [1, 2], "s": [1.0, 1.0]})
    assert rec.personalisation(same, meta).value == pytest.approx(0.0)
    with pytest.raises(ValueError, match="^Item metadata does not contain the index column "
                                         "item_id.$"):
        rec.personalisation(pred, meta.drop(columns="item_id"))
    with pytest.raises(ValueError, match="NaN"):
        rec.intra_list_similarity(pred.assign(item_id=[1, 2, 1, 7]), meta)
    with pytest.raises(TypeError, match="^pred and item_metadata must be pandas dataframes.$"):
        rec.personalisation(pred, None)


def test_column_kinds_users_load():
    """Nullable scores with pd.NA, text and category ids give what float NaN and plain ids give."""
    rng = np.random.default_rng(3)
    n = 90
    p = rng.choice([0.1, 0.5, 0.9, np.nan], n)
    plain = pd.DataFrame({"user_id": rng.integers(0, 9, n), "item_id": rng.integers(0, 6, n),
                          "p": p})
    label = plain[["user_id", "item_id"]].assign(l=rng.choice([0.0, 1.0], n))
    meta = pd.DataFrame({"item_id": range(6), "a": rng.random(6), "b": [1, 0, 1, 1, 0, 1]})
    kinds = plain.assign(user_id=plain.user_id.map("u{}".format).astype("string"),
                         item_id=plain.item_id.astype("category"),
                         p=pd.array(np.where(np.isnan(p), None, p), dtype="Float64"))
    kinds_label = label.assign(user_id=kinds.user_id, item_id=kinds.item_id)
    kinds_meta = meta.assign(b=pd.array(meta.b, dtype="Int64"),
                             item_id=pd.Categorical(meta.item_id))
    # The ids' order differs (text against numbers), so compare per metric what does not depend
    # on the users' order.
    for name in ("precision", "recall_score", "mae", "coverage", "map_at_k", "mar_at_k", "ndcg"):
        ours = getattr(rec, name)(kinds, label=kinds_label).value
        theirs = getattr(rec, name)(plain, label=label).value
        assert ours == pytest.approx(theirs, nan_ok=True), name
    valid = plain.p.notna()
    for name in ("personalisation", "intra_list_similarity"):
        ours = getattr(rec, name)(kinds[valid], item_metadata=kinds_meta).value
        theirs = getattr(rec, name)(plain[valid], item_metadata=meta).value
        assert ours == pytest.approx(theirs), name
