"""The missing-data scan and the accuracy scan against plain pandas/scikit-learn, in one run.

A 1,000,000-row frame of 30 columns (28 features: numbers with nulls and zeros, a quarter of
them text, nullable `Int64`, `Float64`, `boolean` and `string` columns, a `category` and object
text with missing values; the 0/1 target; the stored predictions ride beside them) is the
validation split of one snapshot, stored in a throw-away SQLite library database. Each scan
runs through the snapshot (events, records and storage included) and through its class's
`execute` alone; the baseline computes the same numbers directly:

- missing data: per column, the share of cells that are null or equal to 0, over the feature
  columns and the target (pandas `isna() | eq(0)`, then the threshold test);
- accuracy: accuracy, true positive rate and true negative rate of the predictions over the
  validation split (scikit-learn `accuracy_score` and `recall_score`).

Reports the best time of several rounds and the peak of traced allocations of one more round.

    .venv/bin/python bench/bench_scans.py [rows]
"""

import os
import sys
import tempfile
import time
import tracemalloc

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = 5

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.metrics import accuracy_score, recall_score  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import \
    SimplePandasDataset  # noqa: E402
from tamrix_helmsy.core.snapshots.snapshot_scans import (AccuracyMetricScan,  # noqa: E402
                                                          MissingDataScan)

from _frames import describe, mixed  # noqa: E402


class LightDataset(SimplePandasDataset):
    """Histogram summaries of a million rows are not what is measured here."""

    def histogram(self, feature_name, bins=15):
        return [[], []]


def make_frame(rows):
    rng = np.random.default_rng(7)
    columns = {}
    for i in range(26):
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.05 * (i % 4)] = np.nan
        values[rng.random(rows) < 0.02] = 0.0
        if i % 5 == 4:
            values = np.nan_to_num(values * 100).astype(np.int64)
        columns[f"f{i:02d}"] = values
    columns["flag"] = rng.random(rows) < 0.5
    columns["colour"] = rng.choice(np.array(["red", "green", "blue", None], dtype=object), rows)
    target = pd.Series(rng.integers(0, 2, rows), name="label")
    noise = rng.random(rows) < 0.2
    prediction = pd.Series(np.where(noise, 1 - target, target), name="pred")
    kinds = {"f01": "Float64", "f04": "Int64", "flag": "boolean", "f03": "object",
             "f06": "string", "f07": "category", "f10": "text", "f11": "text", "f13": "text"}
    return mixed(pd.DataFrame(columns), kinds, seed=7), target, prediction


CATEGORICAL = ["flag", "colour", "f03", "f06", "f07", "f10", "f11", "f13"]


def best_time(fn):
    best = float("inf")
    result = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def peak_memory(fn):
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def missing_baseline(features, target, threshold):
    frame = pd.concat([features, target], axis=1)
    fractions = (frame.isna() | frame.eq(0)).sum() / len(frame)
    return {name: value for name, value in fractions.items() if value > threshold}


def accuracy_baseline(pred, label):
    return {"accuracy": accuracy_score(label, pred),
            "true_pos_rate": recall_score(label, pred, pos_label=1),
            "true_neg_rate": recall_score(label, pred, pos_label=0)}


def report(title, rows):
    print(f"\n{title}")
    print(f"  {'':34s} {'best time':>10s} {'x baseline':>10s} {'peak traced':>12s} "
          f"{'x baseline':>10s}")
    base_time, base_peak = rows[0][1], rows[0][2]
    for name, seconds, peak in rows:
        print(f"  {name:34s} {seconds * 1000:8.1f}ms {seconds / base_time:9.2f}x "
              f"{peak / 2**20:10.1f}MB {peak / base_peak:9.3f}x")


def main():
    features, target, prediction = make_frame(ROWS)
    print(f"{ROWS:,} rows x {features.shape[1] + 2} columns "
          f"({features.shape[1]} features, target, predictions); {describe(features)}")
    start = time.perf_counter()
    dataset = LightDataset(x_valid=features, y_valid=target, prediction_valid=prediction,
                           feature_names=list(features.columns),
                           categorical_features=CATEGORICAL,
                           continuous_features=[c for c in features.columns
                                                if c not in CATEGORICAL],
                           target_name="label", prediction_name="pred", name="bench")
    snapshot = projects.open("bench").snapshots.create(name="bench", dataset=dataset, model=None)
    print(f"dataset and snapshot built in {time.perf_counter() - start:.1f}s (not measured)")

    threshold = 0.1
    base = lambda: missing_baseline(dataset.all_features, dataset.target, threshold)  # noqa
    execute = lambda: MissingDataScan.execute(snapshot=snapshot, threshold=threshold)  # noqa
    scan = lambda: snapshot.scan_missing_data(threshold=threshold)  # noqa
    flagged = sorted(base())
    assert sorted(i.feature for i in execute().issues) == flagged, "scan and baseline disagree"
    rows = []
    for name, fn in (("pandas baseline", base), ("MissingDataScan.execute", execute),
                     ("snapshot.scan_missing_data", scan)):
        seconds, _ = best_time(fn)
        rows.append((name, seconds, peak_memory(fn)))
    report(f"Missing data ({len(flagged)} of {features.shape[1] + 1} columns above {threshold})",
           rows)
    missing_rows = rows

    _, pred, label, _ = dataset.get_metric_calculation_params()
    expected = accuracy_baseline(pred, label)
    base = lambda: accuracy_baseline(pred, label)  # noqa
    execute = lambda: AccuracyMetricScan.execute(snapshot=snapshot)  # noqa
    scan = lambda: snapshot.scan_accuracy_metrics()  # noqa
    assert execute().metrics == pytest_approx(expected), "scan and baseline disagree"
    rows = []
    for name, fn in (("scikit-learn baseline", base), ("AccuracyMetricScan.execute", execute),
                     ("snapshot.scan_accuracy_metrics", scan)):
        seconds, _ = best_time(fn)
        rows.append((name, seconds, peak_memory(fn)))
    report(f"Accuracy metrics over {len(label):,} validation rows", rows)

    print("\nScan overhead (events, records, storage) = scan - execute:")
    for title, measured in (("missing data", missing_rows), ("accuracy", rows)):
        overhead = measured[2][1] - measured[1][1]
        print(f"  {title:13s} {overhead * 1000:7.1f}ms, "
              f"{overhead / measured[0][1]:.3f}x the baseline computation")


def pytest_approx(expected):
    class Approx(dict):
        def __eq__(self, other):
            return other.keys() == expected.keys() and all(
                abs(other[k] - expected[k]) < 1e-12 for k in expected)
    return Approx(expected)


if __name__ == "__main__":
    main()
