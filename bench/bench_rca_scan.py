"""The accuracy root-cause scan end to end against a plain computation of the accuracy metrics.

A 1,000,000-row frame of 50 features (10 text features of 2 to 12 levels and 40 continuous
ones, among them a `category`, a `string`, a `boolean`, an object column with None and NaN, a
`Float64` and an `Int64` column with 5% missing values; the 0/1 target and the stored predictions ride beside them) is the validation split of one
snapshot, stored in a throw-away SQLite library database. The predictions are right for 90 % of
the rows and wrong for every row of a planted segment defined by two features combined: the
text feature `c0` at "k3" and the continuous feature `x0` above its 60th percentile (about 3 %
of the rows, above the scan's 2 % minimum segment size).

Measured: `snapshot.scan_accuracy_metrics_rca()` with its defaults (the three accuracy metrics,
segments below 0.5), from the call to the three frames, the database writes included; beside it
the baseline, NumPy's accuracy, true positive rate and true negative rate over the whole split.
Reports the best time of several rounds, the peak of traced allocations of one more round, the
process's peak resident size, and whether the first issue names the planted segment: a rule
over both `c0` and `x0` whose rows are planted ones (at least 95 % of its rows planted; the
share of the planted rows it holds is reported beside it).

    .venv/bin/python bench/bench_rca_scan.py [rows] [rounds]
    taskset -c 0,1 .venv/bin/python bench/bench_rca_scan.py      # on two cores
"""

import os
import resource
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
TEXT, CONTINUOUS = 10, 40

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from _timing import best_time, peak_memory  # noqa: E402
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import \
    SimplePandasDataset  # noqa: E402
from _frames import describe, mixed  # noqa: E402

# Columns in the kinds users load, 5% of their values missing (c0 and x0, which hold the
# planted segment, stay as they are).
KINDS = {"c1": "category", "c2": "string", "c3": "object", "c4": "boolean", "x1": "Float64",
         "x2": "Int64"}


class LightDataset(SimplePandasDataset):
    """Histogram summaries of a million rows are not what is measured here."""

    def histogram(self, feature_name, bins=15):
        return [[], []]


def make_frame(rows):
    rng = np.random.default_rng(11)
    columns = {}
    for i in range(TEXT):
        levels = np.array([f"k{j}" for j in range(12 - i % 9)], dtype=object)
        columns[f"c{i}"] = levels[rng.integers(0, len(levels), rows)]
    for i in range(CONTINUOUS):
        columns[f"x{i}"] = rng.normal(size=rows).round(3)
    columns["c4"] = np.array(["no", "yes"], dtype=object)[rng.integers(0, 2, rows)]
    columns["x2"] = columns["x2"] * 1000  # whole numbers once rounded down
    features = mixed(pd.DataFrame(columns), KINDS, seed=11)
    planted = ((features["c0"] == "k3") & (features["x0"] > np.quantile(features["x0"], 0.6))
               ).to_numpy()
    target = pd.Series(rng.integers(0, 2, rows), name="label")
    wrong = planted | (rng.random(rows) < 0.1)
    prediction = pd.Series(np.where(wrong, 1 - target, target), name="pred")
    return features, target, prediction, planted


def baseline(pred, label):
    pred, label = np.asarray(pred), np.asarray(label)
    right = pred == label
    positive = label == 1
    return {"accuracy": right.mean(), "true_pos_rate": right[positive].mean(),
            "true_neg_rate": right[~positive].mean()}


def found_first(features, planted, tables):
    segments, issues, _ = tables
    if issues.empty:
        return False, None
    rules = dict(zip(segments["name"], segments["business_rule"]))
    rule = rules[issues["segment"].iloc[0]]
    if "`c0`" not in rule or "`x0`" not in rule:
        return False, rule
    chosen = np.zeros(len(features), dtype=bool)
    chosen[features.query(rule).index] = True
    precision = planted[chosen].mean() if chosen.any() else 0.0
    recall = chosen[planted].mean()
    print(f"first issue's rows: {chosen.sum():,}, {precision:.1%} of them planted, "
          f"{recall:.1%} of the planted rows")
    return precision >= 0.95, rule


def main():
    features, target, prediction, planted = make_frame(ROWS)
    print(f"{ROWS:,} rows x {features.shape[1]} features ({TEXT} text, {CONTINUOUS} continuous; "
          f"{describe(features)}), "
          f"planted segment of {planted.sum():,} rows; os.cpu_count() = {os.cpu_count()}, "
          f"usable cores = {len(os.sched_getaffinity(0))}")
    start = time.perf_counter()
    text = [f"c{i}" for i in range(TEXT)]
    dataset = LightDataset(x_valid=features, y_valid=target, prediction_valid=prediction,
                           feature_names=list(features.columns), categorical_features=text,
                           continuous_features=[c for c in features.columns if c not in text],
                           target_name="label", prediction_name="pred", name="bench")
    snapshot = projects.open("bench").snapshots.create(name="bench", dataset=dataset, model=None)
    print(f"dataset and snapshot built in {time.perf_counter() - start:.1f}s (not measured)")

    _, pred, label, _ = dataset.get_metric_calculation_params()
    expected = baseline(pred, label)
    base_time = best_time(lambda: baseline(pred, label), ROUNDS)
    base_peak = peak_memory(lambda: baseline(pred, label))

    scan = snapshot.scan_accuracy_metrics_rca
    tables = scan()
    scan_time = best_time(scan, ROUNDS)
    scan_peak = peak_memory(scan)
    ok, rule = found_first(features, planted, tables)
    segments, issues, aggregates = tables
    # The whole split is the first segment of every tree: its score is the baseline's metric.
    whole = segments.loc[segments["business_rule"] == "all", "number_of_samples"]
    assert whole.tolist() == [ROWS], "the scan did not cover the whole split"
    print("baseline metrics: " + ", ".join(f"{k} {v:.4f}" for k, v in expected.items()))

    print(f"\n  {'':34s} {'best time':>10s} {'x baseline':>11s} {'peak traced':>12s} "
          f"{'x baseline':>10s}")
    print(f"  {'NumPy accuracy metrics':34s} {base_time * 1000:8.1f}ms {1:10.2f}x "
          f"{base_peak / 2**20:10.1f}MB {1:9.2f}x")
    print(f"  {'snapshot.scan_accuracy_metrics_rca':34s} {scan_time * 1000:8.1f}ms "
          f"{scan_time / base_time:10.1f}x {scan_peak / 2**20:10.1f}MB "
          f"{scan_peak / base_peak:9.1f}x")
    print(f"\npeak resident size of the process: "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10:.0f}MB")
    print(f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates")
    by_name = dict(zip(segments["name"], segments["business_rule"]))
    for issue in issues.head(6).itertuples():
        print(f"  issue {issue.name} {issue.metric.__name__} {issue.metric_value:.3f}: "
              f"{by_name[issue.segment]}")
    print(f"first issue's segment: {rule}")
    print(f"found first: {'yes' if ok else 'NO'}")


if __name__ == "__main__":
    main()
