"""The split search of one tree node through the native kernels against plain NumPy/pandas.

A frame of 1,000,000 rows and 50 features (25 text categorical columns with 2 to 50
categories, 25 continuous columns; a few of each with missing values; among them a nullable
`boolean`, a `category`, a `string` and an object column with None and NaN, a `Float64` and an
`Int64` column) and a companion table
of a 0/1 label and a 0/1 prediction. Each candidate split scores its two sides by the accuracy
of the prediction against the label; a split scores its lower side (None when a side has
fewer than 2 rows), and the lowest score wins, the first one met on ties (the strict greedy
rule of the tree).

- kernels: `find_best_split` of the root of a `TamrixBaseDecisionTree` subclass that scores
  splits from the sides' histograms of the code label * 2 + prediction (one call per feature);
  the candidates (distinct values, NumPy-exact quantile thresholds) and the histograms come
  from the kernels. The first search of a tree also converts its generic table into typed
  columns; the second reuses them (a tree searches many nodes).
- baseline: the same rule in plain NumPy/pandas on the frame's own columns: pandas `unique`
  and `np.quantile` for the candidates, one mask per candidate.

Both must pick the same split. Reports the time, the peak of traced allocations (Python and
NumPy) and the peak growth of the resident set (everything, native kernels included) of each.

    .venv/bin/python bench/bench_split_search.py [rows]
"""

import gc
import os
import sys
import time
import tracemalloc

# A fixed threshold makes the C library map every large block and unmap it when freed, so that
# the resident set follows the live memory of each measured step (the default threshold grows
# after the first large free and keeps freed blocks resident).
if "MALLOC_MMAP_THRESHOLD_" not in os.environ:
    os.environ["MALLOC_MMAP_THRESHOLD_"] = "131072"
    os.execv(sys.executable, [sys.executable, *sys.argv])

import numpy as np
import pandas as pd

from tamrix_helmsy.core.algorithms.abstract_decision_tree import TamrixBaseDecisionTree, TreeNode

from _frames import describe, mixed

# Columns in the kinds users load (5% of their values missing); the rest stay object text and
# float64 with a few gaps.
KINDS = {"cat00": "boolean", "cat01": "category", "cat03": "string", "cat05": "object",
         "num02": "Float64", "num06": "Int64"}

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
MIN_SAMPLES = 2


def make_tables(rows):
    rng = np.random.default_rng(11)
    columns = {}
    for i in range(25):
        count = 2 + (48 * i) // 24
        categories = np.array([f"c{i:02d}_{k}" for k in range(count)], dtype=object)
        values = rng.choice(categories, rows)
        if i % 6 == 5:
            values[rng.random(rows) < 0.02] = None
        columns[f"cat{i:02d}"] = values
    for i in range(25):
        values = rng.normal(size=rows) * (i + 1)
        if i % 5 == 4:
            values[rng.random(rows) < 0.03] = np.nan
        columns[f"num{i:02d}"] = values
    x = pd.DataFrame(columns)
    label = rng.integers(0, 2, rows)
    # The prediction is worse where cat07 is c07_3 or num12 is high.
    noisy = (x["cat07"].to_numpy() == "c07_3") | (x["num12"].to_numpy() > 20.0)
    flip = rng.random(rows) < np.where(noisy, 0.45, 0.1)
    prediction = np.where(flip, 1 - label, label)
    y = pd.DataFrame({"label": label, "prediction": prediction})
    return mixed(x, KINDS, seed=11), y


def lower_side(left_rows, left_correct, right_rows, right_correct):
    """Per candidate: the lower of the two sides' accuracies, NaN where a side is too small."""
    with np.errstate(invalid="ignore", divide="ignore"):
        score = np.minimum(left_correct / left_rows, right_correct / right_rows)
    return np.where((left_rows < 2) | (right_rows < 2), np.nan, score)


class AccuracyTree(TamrixBaseDecisionTree):
    """Scores every candidate of a feature from the sides' histograms of label * 2 + prediction."""

    def calculate_score(self, anode):
        y = self.get_y_masked(anode)
        return float(np.mean(y[:, 0] == y[:, 1]))

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        values = self.get_x_masked_feature(anode, split_feature)
        y = self.get_y_masked(anode)
        left = np.asarray(split_function(values, split_value), dtype=bool)
        correct = y[:, 0] == y[:, 1]
        score = lower_side(left.sum(), correct[left].sum(), (~left).sum(), correct[~left].sum())
        return None if np.isnan(score) else float(score)

    def split_histogram_codes(self):
        return self.y[:, 0].astype(np.int64) * 2 + self.y[:, 1].astype(np.int64), None, 4

    def score_split_histograms(self, anode, split_feature, split_symbol, split_values, histograms):
        left, right = histograms.left, histograms.right
        scores = lower_side(histograms.left_rows, left[:, 0] + left[:, 3],
                            histograms.right_rows, right[:, 0] + right[:, 3])
        return [None if np.isnan(s) else float(s) for s in scores]


def baseline(x, y):
    """The same search over the frame's own columns in plain NumPy/pandas."""
    correct = y["label"].to_numpy() == y["prediction"].to_numpy()
    rows = len(x)
    best, best_score = None, None

    def consider(feature, value, mask):
        nonlocal best, best_score
        left, right = correct[mask], correct[~mask]
        if len(left) < 2 or len(right) < 2:
            return
        score = min(left.mean(), right.mean())
        if best_score is None or score < best_score:
            best, best_score = (feature, value, float(score)), score

    for feature in x.columns:
        if feature.startswith("cat"):
            values = x[feature].to_numpy(dtype=object, na_value=None)
            present = values[~pd.isna(values)]
            for value in sorted(pd.unique(present)):
                consider(feature, value, values == value)
        else:
            values = x[feature].to_numpy(dtype=float, na_value=np.nan)
            present = values[~np.isnan(values)]
            if present.min() == present.max():
                continue
            step = max(0.01, MIN_SAMPLES / rows)
            levels = [i * step for i in range(1, int(np.floor(1 / step)))]
            for threshold in np.unique(np.quantile(present, levels)):
                consider(feature, threshold, values <= threshold)
    return best


def measure(fn):
    """Seconds, result, peak traced allocations and peak growth of the resident set."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the high-water mark of the resident set
    start_rss = resident("VmRSS")
    tracemalloc.start()
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    _, traced = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return seconds, result, traced, resident("VmHWM") - start_rss


def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    x, y = make_tables(ROWS)
    print(f"{ROWS:,} rows x {x.shape[1]} features (25 text categorical, 25 continuous): "
          f"{describe(x)}")
    start = time.perf_counter()
    tree = AccuracyTree(x, y, categorical=[c for c in x.columns if c.startswith("cat")],
                        continuous=[c for c in x.columns if c.startswith("num")],
                        maximize=False, min_samples=MIN_SAMPLES)
    root = TreeNode(np.ones(ROWS, dtype=bool))
    print(f"tree and root built in {time.perf_counter() - start:.1f}s (not measured)")

    rows = [("numpy/pandas baseline", *measure(lambda: baseline(x, y))),
            ("kernels, first search", *measure(lambda: tree.find_best_split(root))),
            ("kernels, next search", *measure(lambda: tree.find_best_split(root)))]
    picks = [result for _, _, result, _, _ in rows]
    print(f"\n  {'':24s} {'time':>9s} {'x faster':>9s} {'traced peak':>12s} {'x base':>7s} "
          f"{'RSS growth':>11s} {'x base':>7s}")
    _, base_time, _, base_traced, base_rss = rows[0]
    for name, seconds, _, traced, rss in rows:
        print(f"  {name:24s} {seconds:8.2f}s {base_time / seconds:8.1f}x "
              f"{traced / 2**20:10.1f}MB {traced / base_traced:6.2f}x "
              f"{rss / 2**20:9.1f}MB {rss / max(base_rss, 1):6.2f}x")
    print(f"\n  split picked: {picks[0]}")
    feature, value, score = picks[0]
    for pick in picks[1:]:
        assert pick[0] == feature and pick[1] == value and pick[2] == score, (pick, picks[0])
    print("  kernels and baseline pick the same split")


if __name__ == "__main__":
    main()
