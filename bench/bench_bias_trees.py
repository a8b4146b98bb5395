"""The skew tree and the proxy tree against a plain NumPy/pandas greedy search, in one run.

A frame of 50 features (half categorical with 2 to 50 categories, as text with missing values,
as pandas categories, a nullable `boolean` and a `string` column; half continuous, a `Float64`
and an `Int64` column among them with 5% missing values), a binary protected attribute and a binary label,
with a planted skewed region (outcomes depend on the protected attribute there) and a planted
proxy region (a categorical feature follows the protected attribute there). Each tree is grown
from the frame to `get_segments()` and `as_dot()`:

- library: `TamrixSkewDecisionTree` and `TamrixProxyDecisionTree` (categorical score feature,
  so Cramér's V), whose candidate splits are scored from the per-side counts of the core's
  kernels;
- baseline: the same greedy search written plainly: per node and candidate a boolean mask of
  the rows meeting the condition, then the side scores (the skew from the masks' counts, Cramér's
  V from `pd.crosstab` of each side), combined as the trees combine them.

Both must grow the same tree: the same nodes with the same row counts and scores. Reports time
and peak traced memory of each, and the ratio.

The baseline's crosstab per candidate makes the proxy tree's baseline very slow on a million
rows (the library's search is unaffected); pass fewer rows and the tree names to run it alone.

    .venv/bin/python bench/bench_bias_trees.py [rows] [max_depth] [skew,proxy]
"""

import math
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from tamrix_helmsy.core.algorithms import TamrixProxyDecisionTree, TamrixSkewDecisionTree
from tamrix_helmsy.core.biasparams import BiasParams

from _frames import describe, mixed

# Columns in the kinds users load, 5% of their values missing (the planted regions' columns
# stay as they are).
KINDS = {"cat00": "boolean", "cat04": "string", "num01": "Float64", "num02": "Int64"}

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
DEPTH = int(sys.argv[2]) if len(sys.argv) > 2 else 2
TREES = sys.argv[3].split(",") if len(sys.argv) > 3 else ["skew", "proxy"]
MIN_SAMPLES = ROWS // 10
PARAMS = BiasParams(protected="gender", privileged=["male"], unprivileged=["female"],
                    positive_outcome_label=1, negative_outcome_label=0)


def make_frame(rows):
    rng = np.random.default_rng(11)
    columns = {}
    categorical = []
    for i in range(25):
        k = 2 + (i * 2) % 49
        values = rng.integers(0, k, rows)
        labels = np.array([f"c{i}_{j:02d}" for j in range(k)], dtype=object)
        column = labels[values]
        if i % 3 == 0:
            column[rng.random(rows) < 0.02] = None
        name = f"cat{i:02d}"
        columns[name] = pd.Categorical(column) if i % 2 else column
        categorical.append(name)
    for i in range(25):
        columns[f"num{i:02d}"] = rng.normal(size=rows) * (10 ** (i % 4))
    gender = rng.choice(np.array(["female", "male"], dtype=object), rows)
    columns["gender"] = gender
    categorical.append("gender")
    frame = pd.DataFrame(columns)
    label = rng.integers(0, 2, rows)
    skewed = np.asarray(frame["cat01"] == "c1_00") & (frame["num00"].to_numpy() > 0)
    men = gender == "male"
    label[skewed] = np.where(men[skewed], rng.random(skewed.sum()) < 0.9,
                             rng.random(skewed.sum()) < 0.1)
    # The proxy: in one region cat03 follows gender.
    region = np.asarray(frame["cat02"] == "c2_00")
    cat03 = np.asarray(frame["cat03"], dtype=object)
    cat03[region] = np.where(men[region], "c3_00", "c3_01")
    frame["cat03"] = pd.Categorical(cat03)
    frame = mixed(frame, KINDS, seed=11)
    return frame, categorical, pd.DataFrame({"label": label}), pd.DataFrame({"gender": gender})


# The plain greedy search ------------------------------------------------------------------


def cramers_v(a, b):
    if len(a) < 2:
        return math.nan
    table = pd.crosstab(pd.Series(a), pd.Series(b)).to_numpy()
    if table.shape[0] < 2 or table.shape[1] < 2:
        return math.nan
    n = table.sum()
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / n
    chi2 = np.sum((table - expected) ** 2 / expected)
    return float(np.sqrt(chi2 / n / (min(table.shape) - 1)))


def skew(label, priv, unpriv):
    pos = label == 1
    u, p = unpriv.sum(), priv.sum()
    ur = (pos & unpriv).sum() / u if u > 0 else 0.0
    pr = (pos & priv).sum() / p if p > 0 else 0.0
    return abs(float(ur) - float(pr))


def combine(left, right, nl, nr):
    left = None if left is None or math.isnan(left) else left
    right = None if right is None or math.isnan(right) else right
    if (nl >= MIN_SAMPLES) != (nr >= MIN_SAMPLES):
        return left if nl >= MIN_SAMPLES else right
    if left is None:
        return right
    if right is None:
        return left
    return right if right > left else left


def candidates(values, categorical, n):
    if categorical:
        present = values[pd.notna(values)]
        return sorted(pd.unique(present), key=str)
    step = max(0.01, MIN_SAMPLES / n)
    levels = [i * step for i in range(1, int(math.floor(1.0 / step)))]
    return list(np.unique(np.quantile(values[~np.isnan(values)], levels)))


def baseline(frame, categorical, side_score, node_score, excluded, threshold):
    # Missing values as None in the categorical columns and NaN in the continuous ones.
    columns = {c: frame[c].to_numpy(dtype=object, na_value=None) if c in categorical
               else frame[c].to_numpy(dtype=float, na_value=np.nan) for c in frame.columns}
    grown = []
    pending = [(np.arange(len(frame)), 0)]
    while pending:
        rows, depth = pending.pop(0)
        score = node_score(rows)
        score = None if score is None or math.isnan(score) else score
        grown.append((len(rows), score))
        if (score is None or len(rows) < MIN_SAMPLES or (DEPTH > 0 and depth >= DEPTH)
                or score > threshold):
            continue
        best, best_score = None, None
        for name in frame.columns:
            if name in excluded:
                continue
            values = columns[name][rows]
            is_cat = name in categorical
            for value in candidates(values, is_cat, len(rows)):
                # A missing category goes to the "!=" side; a missing number to neither side.
                mask = (values == value) if is_cat else (values <= value)
                other = ~mask if is_cat else (values > value)
                nl, nr = int(mask.sum()), int(other.sum())
                if nl < 2 or nr < 2:
                    continue
                s = combine(side_score(rows[mask]), side_score(rows[other]), nl, nr)
                if s is not None and (best_score is None or s > best_score):
                    best, best_score = (mask, other), s
        if best is not None:
            pending.append((rows[best[0]], depth + 1))
            pending.append((rows[best[1]], depth + 1))
    return sorted(grown, key=lambda t: (t[0], -1 if t[1] is None else t[1]))


def library_nodes(tree):
    nodes = [(n.number_of_samples, None if n.score is None else float(n.score))
             for n in tree.nodes]
    return sorted(nodes, key=lambda t: (t[0], -1 if t[1] is None else t[1]))


def same(a, b):
    return len(a) == len(b) and all(
        x[0] == y[0] and (x[1] is None) == (y[1] is None)
        and (x[1] is None or abs(x[1] - y[1]) <= 1e-12) for x, y in zip(a, b))


def run(label, fn):
    tracemalloc.start()
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return result, seconds, peak


def main():
    frame, categorical, y, protected = make_frame(ROWS)
    label = y["label"].to_numpy()
    gender = protected["gender"].to_numpy()
    priv, unpriv = gender == "male", gender == "female"
    score_feature = np.asarray(frame["cat03"], dtype=object)
    print(f"{ROWS} rows x {frame.shape[1] - 1} features ({describe(frame)}), max_depth {DEPTH}, "
          f"min_samples {MIN_SAMPLES}")

    def skew_tree():
        tree = TamrixSkewDecisionTree(frame, y, "label", PARAMS, categorical=categorical,
                                      threshold=0.5, min_samples=MIN_SAMPLES, max_depth=DEPTH)
        tree.build_decision_tree()
        return tree, tree.get_segments(), tree.as_dot()

    def proxy_tree():
        tree = TamrixProxyDecisionTree(frame, protected, "cat03", PARAMS, categorical=categorical,
                                       threshold=0.5, min_samples=MIN_SAMPLES, max_depth=DEPTH)
        tree.build_decision_tree()
        return tree, tree.get_segments(), tree.as_dot()

    def skew_side(rows):
        return skew(label[rows], priv[rows], unpriv[rows])

    def proxy_side(rows):
        return abs(cramers_v(score_feature[rows], gender[rows]))

    cases = [
        ("skew", skew_tree, lambda: baseline(frame.drop(columns=[]), categorical, skew_side,
                                             skew_side, {"label"}, 0.5)),
        ("proxy", proxy_tree, lambda: baseline(frame, categorical, proxy_side, proxy_side,
                                               {"gender", "cat03"}, 0.5)),
    ]
    for name, library, plain in [c for c in cases if c[0] in TREES]:
        (tree, segments, dot), lib_seconds, lib_peak = run(name, library)
        expected, base_seconds, base_peak = run(name, plain)
        nodes = library_nodes(tree)
        assert same(nodes, expected), (name, nodes, expected)
        assert dot.startswith("digraph {") and segments
        print(f"{name:6s} library {lib_seconds:8.2f} s  peak {lib_peak / 2**20:8.1f} MiB | "
              f"baseline {base_seconds:8.2f} s  peak {base_peak / 2**20:8.1f} MiB | "
              f"ratio {base_seconds / lib_seconds:6.1f}x | {len(tree.nodes)} nodes, "
              f"{len(segments)} segments")


if __name__ == "__main__":
    main()
