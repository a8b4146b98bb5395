"""The bias metric scan against a plain pandas groupby computation, in one run.

A 1,000,000-row validation split of 30 columns (26 numeric features, a boolean, a text, the
0/1 target and the stored predictions) with a protected attribute of three groups ("female",
"male", "other") is one bias dataset of a snapshot, stored in a throw-away SQLite library
database. The privileged group is "male", the unprivileged "female"; "other" is in neither.

- pandas baseline: the group rates of the four group fairness metrics (demographic parity, true
  positive rate twice, true negative rate) from one `groupby` over the protected attribute, and
  the absolute privileged-minus-unprivileged gap of each;
- `metric_diff` alone, once per metric (each call selects the groups' rows itself);
- `BiasMetricScan.execute` (the scan's own work) and `snapshot.scan_bias_metrics` (with the
  events, records and storage of a scan).

All four give the same gaps (checked). Reports the best time of several rounds and the peak of
traced allocations of one more round.

    .venv/bin/python bench/bench_bias_scan.py [rows]
"""

import os
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = 5
PRIVILEGED, UNPRIVILEGED = "male", "female"
METRICS = ("demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity")

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.biasparams import BiasParams  # noqa: E402
from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset  # noqa: E402
from tamrix_helmsy.core.metrics.bias import BIAS_METRICS_REGISTRY  # noqa: E402
from tamrix_helmsy.core.metrics.metrics import metric_diff  # noqa: E402
from tamrix_helmsy.core.snapshots.snapshot_scans import BiasMetricScan  # noqa: E402

from _timing import best_time, peak_memory  # noqa: E402


class LightDataset(BiasPandasDataset):
    """Histogram summaries of a million rows are not what is measured here."""

    def histogram(self, feature_name, bins=15):
        return [[], []]


def make_split(rows):
    rng = np.random.default_rng(11)
    columns = {}
    for i in range(26):
        values = rng.normal(size=rows)
        if i % 5 == 4:
            values = (values * 100).astype(np.int64)
        columns[f"f{i:02d}"] = values
    columns["flag"] = rng.random(rows) < 0.5
    columns["colour"] = rng.choice(np.array(["red", "green", "blue"], dtype=object), rows)
    protected = pd.Series(rng.choice(np.array(["female", "male", "other"], dtype=object), rows,
                                     p=[0.45, 0.45, 0.10]), name="gender")
    target = pd.Series(rng.integers(0, 2, rows), name="label")
    # The model favours the privileged group a little: more positive predictions there.
    flip = rng.random(rows) < np.where(protected == PRIVILEGED, 0.15, 0.25)
    prediction = pd.Series(np.where(flip, 1 - target, target), name="pred")
    return pd.DataFrame(columns), target, protected, prediction


def groupby_baseline(pred, label, protected, pos=1, neg=0):
    frame = pd.DataFrame({
        "group": protected,
        "predicted_positive": pred == pos,
        "positive": label == pos,
        "true_positive": (pred == label) & (label == pos),
        "negative": label == neg,
        "true_negative": (pred == label) & (label == neg),
    })
    sums = frame.groupby("group", sort=False).agg(
        rows=("predicted_positive", "size"), predicted_positive=("predicted_positive", "sum"),
        positive=("positive", "sum"), true_positive=("true_positive", "sum"),
        negative=("negative", "sum"), true_negative=("true_negative", "sum"))

    def rates(s):
        tpr = s.true_positive / s.positive
        return {"demographic_parity": s.predicted_positive / s.rows, "equal_odds_tpr": tpr,
                "equal_odds_tnr": s.true_negative / s.negative, "equal_opportunity": tpr}

    privileged, unprivileged = rates(sums.loc[PRIVILEGED]), rates(sums.loc[UNPRIVILEGED])
    return {name: abs(privileged[name] - unprivileged[name]) for name in METRICS}


def metric_diff_each(dataset, params):
    data, pred, label, _ = dataset.get_metric_calculation_params()
    protected = dataset.get_protected_metric_calculation_params()
    out = {}
    for metric in [m for m in BIAS_METRICS_REGISTRY if m.__name__ in METRICS]:
        gap = metric_diff(metric=metric, pred=pred, label=label, protected=protected, data=data,
                          privileged=params.privileged, unprivileged=params.unprivileged,
                          positive_outcome_label=params.positive_outcome_label,
                          negative_outcome_label=params.negative_outcome_label)
        out[metric.__name__] = abs(gap[metric.__name__])
    return out


def close(a, b):
    return a.keys() == b.keys() and all(abs(a[k] - b[k]) < 1e-12 for k in a)


def main():
    features, target, protected, prediction = make_split(ROWS)
    print(f"{ROWS:,} validation rows x {features.shape[1] + 2} columns "
          f"({features.shape[1]} features, target, predictions) and a protected attribute")
    start = time.perf_counter()
    names = list(features.columns)
    dataset = LightDataset(
        x_valid=features, y_valid=target, protected_valid=protected, prediction_valid=prediction,
        col={"features_col": names, "cat_col": ["flag", "colour"],
             "cont_col": [c for c in names if c not in ("flag", "colour")]},
        target_name="label", protected_name="gender", prediction_name="pred", name="bench")
    params = BiasParams(protected="gender", privileged=PRIVILEGED, unprivileged=UNPRIVILEGED,
                        positive_outcome_label=1, negative_outcome_label=0)
    snapshot = projects.open("bench").snapshots.create(name="bench", dataset=dataset,
                                                       model=None, bias_params=params)
    print(f"dataset and snapshot built in {time.perf_counter() - start:.1f}s (not measured)")

    thresholds = {name: (0.0, 0.05) for name in METRICS}
    base = lambda: groupby_baseline(prediction, target, protected)  # noqa: E731
    each = lambda: metric_diff_each(dataset, params)  # noqa: E731
    # The group metrics only: the neighbour-based ones search a million rows' neighbours.
    execute = lambda: BiasMetricScan.execute(snapshot=snapshot, thresholds=thresholds,  # noqa
                                             metric_filter=list(METRICS))
    scan = lambda: snapshot.scan_bias_metrics(thresholds=thresholds,  # noqa: E731
                                              metric_filter=list(METRICS))

    expected = base()
    assert close(each(), expected), "metric_diff and the baseline disagree"
    result = execute()
    assert close(result.metrics, expected), "the scan and the baseline disagree"
    print("gaps: " + ", ".join(f"{k} {v:.4f}" for k, v in expected.items()))
    print(f"issues above 0.05: {[i.name for i in result.issues]}")

    rows = []
    for name, fn in (("pandas groupby baseline", base), ("metric_diff per metric", each),
                     ("BiasMetricScan.execute", execute), ("snapshot.scan_bias_metrics", scan)):
        rows.append((name, best_time(fn, ROUNDS), peak_memory(fn)))
    print(f"\n  {'':28s} {'best time':>10s} {'speed-up':>9s} {'peak traced':>12s} "
          f"{'x baseline':>10s}")
    base_time, base_peak = rows[0][1], rows[0][2]
    for name, seconds, peak in rows:
        print(f"  {name:28s} {seconds * 1000:8.1f}ms {base_time / seconds:8.1f}x "
              f"{peak / 2**20:10.1f}MB {peak / base_peak:9.3f}x")


if __name__ == "__main__":
    main()
