"""The recommender road, from a denormalized frame to the stored accuracy scan, beside a plain
pandas/NumPy computation of the same fourteen metric values in the same run.

The road: `PandasRecommenderDataset.create_from_denormalized`, a recommender snapshot and
`scan_accuracy_metrics` given test-period frames, so all fourteen metrics run and the scan is
stored. The baseline computes the fourteen values directly; both take the mean pairwise cosine
similarity from the sum of the normalised rows, and on 2,000 users that identity is checked
against scikit-learn's cosine matrix. Results must agree; time, peak memory (traced and resident)
and the ratios are printed.

    .venv/bin/python bench/bench_recommender_scan.py [users]
"""

import os
import sys
import tempfile

USERS = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
PER_USER = 20
ITEMS = 5_000
FEATURES = 16
ROUNDS = 2

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.metrics.pairwise import cosine_similarity  # noqa: E402

from _timing import best_time, peak_memory  # noqa: E402
from bench_data_issues import resident_peak_growth  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset  # noqa: E402


def frames(seed=0):
    rng = np.random.default_rng(seed)
    rows = USERS * PER_USER
    users = np.repeat(np.arange(USERS), PER_USER)
    items = rng.integers(0, ITEMS, rows)
    engagement = rng.integers(1, 6, rows).astype(float)
    recommendation = np.clip(engagement + rng.normal(0, 1, rows), 0, 5)
    data = pd.DataFrame({"user_id": users, "item_id": items,
                         "recommendation_score": pd.array(recommendation, dtype="Float64"),
                         "engagement_score": engagement})
    columns = {"item_id": np.arange(ITEMS)}
    for i in range(FEATURES):
        if i % 4 == 0:
            columns[f"f{i}"] = pd.array(rng.integers(0, 3, ITEMS), dtype="Int64")
        elif i % 4 == 1:
            columns[f"f{i}"] = rng.random(ITEMS)
        else:
            columns[f"f{i}"] = rng.integers(0, 2, ITEMS)
    meta = pd.DataFrame(columns)
    test = data.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    pred_test = test[["user_id", "item_id", "recommendation_score"]]
    label_test = test[["user_id", "item_id", "engagement_score"]]
    return data, meta, pred_test, label_test


def mean_pairwise_cosine(matrix, starts):
    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    units = matrix / np.where(norms == 0, 1.0, norms)[:, None]
    sums = np.add.reduceat(units, starts, axis=0)
    traces = np.add.reduceat(np.einsum("ij,ij->i", units, units), starts)
    sizes = np.diff(np.append(starts, len(matrix)))
    with np.errstate(invalid="ignore", divide="ignore"):
        return (np.einsum("ij,ij->i", sums, sums) - traces) / (sizes * (sizes - 1))


def baseline(data, meta, pred_test, label_test, k=3, t=4.0):
    p = data["recommendation_score"].to_numpy(dtype=float)
    lab = data["engagement_score"].to_numpy(dtype=float)
    pp, lp = p >= t, lab >= t
    tp = np.count_nonzero(pp & lp)
    prec, rec = tp / np.count_nonzero(pp), tp / np.count_nonzero(lp)
    out = {"precision": prec, "recall_score": rec, "f1_score": 2 * (prec * rec / (prec + rec))}
    j = pd.DataFrame({"u": data.user_id.to_numpy(), "i": data.item_id.to_numpy(), "p": p})
    j = j.merge(pd.DataFrame({"u": data.user_id.to_numpy(), "i": data.item_id.to_numpy(),
                              "l": lab}), on=["u", "i"], how="left")
    j = j.sort_values(["u", "p"], ascending=False, kind="stable")
    top = j.groupby("u", sort=False).head(k)
    rank = top.groupby("u", sort=False).cumcount().to_numpy() + 1.0
    act = (top.l >= t).to_numpy().astype(int)
    cor = ((top.p >= t).to_numpy() & (act == 1)).astype(int)
    cum = pd.Series(cor).groupby(top.u.to_numpy(), sort=False).cumsum().to_numpy()
    keep = act > 0
    users = top.u.to_numpy()
    ap = pd.Series((cum / rank * act)[keep]).groupby(users[keep]).mean().mean()
    total = pd.Series(act).groupby(users, sort=False).transform("sum").to_numpy()
    with np.errstate(invalid="ignore", divide="ignore"):
        ar_rows = cum / total * act
    ar = pd.Series(ar_rows[keep]).groupby(users[keep]).mean().mean()
    dcg = pd.Series(top.l.to_numpy() / np.log2(rank + 1)).groupby(users).sum()
    ideal = j.sort_values(["u", "l"], ascending=False, kind="stable").groupby("u").head(k)
    irank = ideal.groupby("u", sort=False).cumcount().to_numpy() + 1.0
    idcg = pd.Series(ideal.l.to_numpy() / np.log2(irank + 1)).groupby(ideal.u.to_numpy()).sum()
    out.update(map_at_k=ap, mar_at_k=ar, ndcg=(dcg / idcg.reindex(dcg.index)).mean())
    out["mae"] = np.mean(np.abs(p - lab))
    out["rmse"] = np.sqrt(np.mean((p - lab) ** 2))
    items = data.item_id
    out["coverage"] = items[pp].nunique() / items.nunique()
    features = [c for c in meta.columns if c != "item_id"]
    listed = (pd.DataFrame({"u": data.user_id.to_numpy(), "i": data.item_id.to_numpy(), "p": p})
              .sort_values(["u", "p"], ascending=False, kind="stable")
              .groupby("u", sort=False).head(k))
    w = listed.p / listed.groupby("u").p.transform("sum")
    rows = listed.merge(meta, left_on="i", right_on="item_id", how="left")
    x = rows[features].to_numpy(dtype=float)
    profiles = pd.DataFrame(x * w.to_numpy()[:, None]).groupby(rows.u.to_numpy()).sum()
    out["personalisation"] = 1.0 - mean_pairwise_cosine(profiles.to_numpy(), np.array([0]))[0]
    starts = np.flatnonzero(np.diff(rows.u.to_numpy(), prepend=-1) != 0)
    out["intra_list_similarity"] = pd.Series(mean_pairwise_cosine(x, starts)).mean()

    def whole(f):
        return f.to_numpy(dtype=float)

    a, b = whole(data[["user_id", "item_id", "recommendation_score"]]), whole(pred_test)
    c, d = whole(data[["user_id", "item_id", "engagement_score"]]), whole(label_test)
    rmse = lambda x, y: np.sqrt(np.mean((x - y) ** 2))  # noqa: E731
    out["concept_drift"] = abs(rmse(b, d) - rmse(a, c))
    md = abs(a.mean() - b.mean()) / max(abs(a.mean()), 1e-06)
    sd = abs(a.std() - b.std()) / max(a.std(), 1e-06)
    out["prediction_drift"] = round((md + sd) / 2, 2)
    out["reconstruction_loss"] = round(float(np.mean(np.abs(a - b))), 2)
    return out


def check_identity(data, meta, k=3, users=2_000):
    """The identity against scikit-learn's matrix road, on the first `users` users."""
    part = data[data.user_id < users]
    top = part.sort_values(["user_id", "recommendation_score"], ascending=False,
                           kind="stable").groupby("user_id").head(k)
    w = top.recommendation_score / top.groupby("user_id").recommendation_score.transform("sum")
    rows = top.merge(meta, on="item_id", how="left")
    features = [c for c in meta.columns if c != "item_id"]
    x = rows[features].to_numpy(dtype=float) * w.to_numpy(dtype=float)[:, None]
    profiles = pd.DataFrame(x).groupby(rows.user_id.to_numpy()).sum().to_numpy()
    m = cosine_similarity(profiles, profiles)
    n = len(profiles)
    plain = (m.sum() - np.trace(m)) / (n * (n - 1))
    ours = mean_pairwise_cosine(profiles, np.array([0]))[0]
    assert abs(plain - ours) < 1e-9, (plain, ours)
    return abs(plain - ours)


def main():
    data, meta, pred_test, label_test = frames()
    input_bytes = sum(f.memory_usage(deep=True).sum() for f in (data, meta, pred_test,
                                                                label_test))
    project = projects.open("recommender bench")
    result = {}

    def road():
        dataset = PandasRecommenderDataset.create_from_denormalized(data, meta)
        snapshot = project.recommender_snapshots.create(name="bench", dataset=dataset)
        snapshot.scan_accuracy_metrics(pred_test=pred_test, label_test=label_test,
                                       threshold_interval=(-1e12, 1e12))
        from tamrix_helmsy.core.db.models import Scan, get_session

        scan = get_session().query(Scan).order_by(Scan.id.desc()).first()
        result.update({m.name: m.value for m in scan.metrics})

    expected = {}

    def plain():
        expected.update(baseline(data, meta, pred_test, label_test))

    difference = check_identity(data, meta)
    road_time = best_time(road, ROUNDS)
    plain_time = best_time(plain, ROUNDS)
    assert set(result) == set(expected) and len(result) == 14, sorted(result)
    for name, value in expected.items():
        assert np.isclose(result[name], value, rtol=1e-9, atol=1e-9), (name, result[name], value)
    road_peak = peak_memory(road)
    plain_peak = peak_memory(plain)
    road_rss = resident_peak_growth(road)
    print(f"rows {len(data):,}, users {USERS:,}, items {ITEMS:,}, features {FEATURES}; "
          f"input frames {input_bytes / 1e6:.0f} MB; load {os.getloadavg()[0]:.1f}")
    print(f"identity vs scikit-learn on 2,000 users: |difference| {difference:.1e}")
    print(f"road (dataset to stored scan): {road_time:.2f} s, plain pandas/NumPy "
          f"{plain_time:.2f} s, ratio {road_time / plain_time:.2f}x")
    print(f"peak traced memory: road {road_peak / 1e6:.0f} MB "
          f"({road_peak / input_bytes:.2f}x the input), plain {plain_peak / 1e6:.0f} MB; "
          f"resident growth of the road {road_rss / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
