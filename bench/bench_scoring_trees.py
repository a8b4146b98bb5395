"""The scoring trees over feature tables: counted scores against the specified per-side calls.

The frame of bench_split_search (text categorical and continuous features, missing values)
with a 0/1 label, predictions that are wrong more often in two regions, and a comparison frame
in which one feature drifts and a target's relation to a feature turns in one region.

For each tree (metric: accuracy; drift: psi over fixed breakpoints; concept drift:
kl_divergence), two searches of the root's best split:

- counted: the library's tree, whose candidates are scored from the per-side counts of the
  core's kernels (one pass per feature, the features on a thread pool) and whose measure runs
  on all of a feature's candidates in one NumPy call;
- per-side calls: the same tree with the counted road declined, so every candidate takes
  `score_split` as specified: masks, then the metric or measure on each side's rows.

Both must pick the same split with the same score. The per-side calls copy a side's rows for
every candidate (and the concept-drift ones rebuild Counters over every row), minutes at
20,000 rows: they run on 20,000 rows (concept drift 1,000), and the counted root search runs
on those and on all rows. Then every tree is grown whole with root-cause settings (min_samples
2% of the rows, no depth limit) on the counted road alone.

    .venv/bin/python bench/bench_scoring_trees.py [rows]
"""

import os
import sys
import time

if "MALLOC_MMAP_THRESHOLD_" not in os.environ:
    os.environ["MALLOC_MMAP_THRESHOLD_"] = "131072"
    os.execv(sys.executable, [sys.executable, *sys.argv])

import numpy as np
import pandas as pd
from bench_split_search import make_tables, measure

from tamrix_helmsy.core.algorithms import TamrixConceptDriftDecisionTree as ConceptTree
from tamrix_helmsy.core.algorithms import TamrixDriftDecisionTreePandas as DriftTree
from tamrix_helmsy.core.algorithms import TamrixMetricDecisionTreePandas as MetricTree
from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
EDGES = np.linspace(-20, 20, 21)


def per_side(cls):
    class PerSide(cls):
        def split_histogram_codes(self):
            return None

    return PerSide


def frames(rows):
    x, y = make_tables(rows)
    kinds = dict(categorical=[c for c in x.columns if c.startswith("cat")],
                 continuous=[c for c in x.columns if c.startswith("num")])
    comparison = x.copy()
    drifted = comparison["cat05"].to_numpy() == "c05_1"
    comparison["num03"] = comparison["num03"] + np.where(drifted, 3.0, 0.0)
    # The target follows the sign of num12 (one row in ten the other way); where cat09 is
    # c09_2 the comparison frame turns that relation round.
    noise = np.random.default_rng(5).random(rows) < 0.1
    target = ((x["num12"].to_numpy() > 0) ^ noise).astype(np.int64)
    x = x.assign(t=target)
    turned = comparison["cat09"].to_numpy() == "c09_2"
    comparison["t"] = np.where(turned, 1 - target, target)
    return x, y, comparison, kinds


def trees(x, y, comparison, kinds, rows):
    concept_kinds = dict(kinds, categorical=kinds["categorical"] + ["t"])
    settings = dict(min_samples=max(2, rows // 50))
    return {
        "metric (accuracy)": lambda cls: cls(x.drop(columns="t"), y[["label"]],
                                             predictions=y["prediction"].to_numpy(),
                                             maximize=False, threshold=0.7, **kinds, **settings),
        "drift (psi)": lambda cls: cls(x.drop(columns="t"), comparison.drop(columns="t"), "num03",
                                       threshold=0.5, breakpoints=EDGES, is_categorical=False,
                                       **kinds, **settings),
        "concept drift (kl)": lambda cls: cls(x, comparison, "num12", "t", threshold=0.5,
                                              **concept_kinds, **settings),
    }


def search(make, comparison_rows):
    """The best split of a new tree's root, which holds every row of both frames."""
    tree = make()
    y_mask = np.ones(comparison_rows, dtype=bool) if tree.disjoint_mask else None
    return tree.find_best_split(TreeNode(np.ones(tree.number_of_samples, dtype=bool), y_mask))


def show(rows_of):
    print(f"\n  {'':34s} {'time':>9s} {'x faster':>9s} {'traced peak':>12s} {'RSS growth':>11s}")
    for name, (seconds, traced, rss, base) in rows_of.items():
        ratio = f"{base / seconds:8.1f}x" if base else " " * 9
        print(f"  {name:34s} {seconds:8.2f}s {ratio} {traced / 2**20:10.1f}MB "
              f"{rss / 2**20:9.1f}MB")


def main():
    print(f"{ROWS:,} rows x 50 features (25 text categorical, 25 continuous); "
          f"{os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable")
    big = frames(ROWS)
    print("\nRoot split search, counted against per-side calls:")
    for name in counted_classes:
        rows = min(ROWS, 1_000 if name.startswith("concept") else 20_000)
        makers = trees(*frames(rows), rows)[name]
        slow = measure(lambda: search(lambda: makers(per_side_classes[name]), rows))
        fast = measure(lambda: search(lambda: makers(counted_classes[name]), rows))
        assert slow[1] == fast[1], (name, slow[1], fast[1])
        every = trees(*big, ROWS)[name]
        whole = measure(lambda: search(lambda: every(counted_classes[name]), ROWS))
        print(f"\n  {name}: split {fast[1]} on both roads at {rows:,} rows")
        show({f"per-side calls, {rows:,} rows": (slow[0], slow[2], slow[3], 0.0),
              f"counted, {rows:,} rows": (fast[0], fast[2], fast[3], slow[0]),
              f"counted, {ROWS:,} rows": (whole[0], whole[2], whole[3], 0.0)})
    print("\nWhole trees on the counted road (min_samples 2% of the rows, no depth limit):")
    grown = {}
    for name, make in trees(*big, ROWS).items():
        tree = make(counted_classes[name])
        seconds, _, traced, rss = measure(tree.build_decision_tree)
        grown[f"{name}, {len(tree.nodes)} nodes"] = (seconds, traced, rss, 0.0)
        found = list(tree.get_segments())[:2]
        print(f"  {name}: {len(tree.nodes)} nodes, first segments {found}")
    show(grown)


counted_classes = {"metric (accuracy)": MetricTree, "drift (psi)": DriftTree,
                   "concept drift (kl)": ConceptTree}
per_side_classes = {name: per_side(cls) for name, cls in counted_classes.items()}

if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"\n(benchmark ran {time.perf_counter() - start:.0f}s)")
