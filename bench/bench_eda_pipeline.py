"""The exploratory bias pipeline from a built bias dataset to get_EDA_summary().

Two roads, each beside the same pipeline given a plain metric (called for every split side):

- KS road: 50,000 rows of a mixed frame (a quarter text, nullable and category columns with
  missing values); sensitive features a two-valued text column, a six-valued category with
  missing values and a fifteen-valued age band; a continuous target shifted in a planted
  segment. The library's ks_2samp takes every split side's statistic from the target ranked
  once; the plain metric is a Python function calling scipy.stats.ks_2samp.
- Hellinger road: 2,000 rows of the two text columns and a three-class target. The library's
  Hellinger test draws NumPy's global generator as the plain test does and counts classes
  natively; the plain metric is a NumPy copy of the test (a shuffled list mask selecting from
  the first sample, frequencies summed in order of first appearance).

Both roads of a pair run from one seed and must give equal summaries. Reported: time, peak
traced memory, tree nodes and metric calls.

    .venv/bin/python bench/bench_eda_pipeline.py [rows]
"""

import sys
import time

import numpy as np
import pandas as pd
from _timing import peak_memory
from scipy.stats import ks_2samp

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
from tamrix_helmsy.core.pipelines import BiasEDAPipeline

PARAMS = BiasParams("gender", "male", "female", 1, 0)


def ks_frame(n, rng):
    region = pd.Categorical(rng.choice(["n", "s", "e", "w", "c", "x"], n))
    region[rng.random(n) < 0.03] = np.nan
    band = rng.integers(0, 15, n)
    income = pd.array(rng.normal(50, 10, n).round(1), dtype="Float64")
    income[rng.random(n) < 0.05] = pd.NA
    frame = pd.DataFrame({
        "sex": rng.choice(["female", "male"], n),
        "region": region,
        "age_band": pd.Series([f"{18 + 4 * b}-{21 + 4 * b}" for b in band]),
        "income": income,
        "children": pd.array(rng.integers(0, 4, n), dtype="Int64"),
        "tenure": rng.exponential(3, n),
        "note": rng.choice(["a", "b", "c", None], n),
        "gender": rng.choice(["female", "male"], n),
    })
    target = rng.normal(size=n)
    planted = (frame["sex"] == "female").to_numpy() & (band < 4) & (region == "e")
    frame["amount"] = target + np.where(planted, 1.5, 0.0)
    return frame


def hellinger_frame(n, rng):
    frame = pd.DataFrame({"sex": rng.choice(["female", "male"], n),
                          "region": rng.choice(["n", "s", "e", "w", "c", "x"], n),
                          "gender": rng.choice(["female", "male"], n)})
    p = np.where((frame["sex"] == "female") & (frame["region"] == "e"), 0.6, 0.2)
    frame["outcome"] = np.where(rng.random(n) < p, "high",
                                rng.choice(["low", "mid"], n))
    return frame


class Plain:
    """A metric function, counting its calls."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, a, b):
        self.calls += 1
        return self.fn(a, b)


def plain_ks(a, b):
    result = ks_2samp(a, b)
    return result.statistic, result.pvalue


def numpy_distance(dist1, dist2):
    values = pd.Series(list(dist1) + list(dist2), dtype=object)
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    p = np.bincount(codes[:len(dist1)], minlength=len(uniques)) / len(dist1)
    q = np.bincount(codes[len(dist1):], minlength=len(uniques)) / len(dist2)
    order = pd.unique(codes)
    return np.sqrt(np.sum((np.sqrt(p[order]) - np.sqrt(q[order])) ** 2)) / np.sqrt(2)


def numpy_hellinger(dist1, dist2):
    distance = numpy_distance(dist1, dist2)
    if len(dist1) <= len(dist2):
        length, chosen = len(dist2), len(dist1)
    else:
        length, chosen = len(dist1), len(dist2)
    cond_index = [i < chosen for i in range(length)]
    draws = np.empty(1000)
    for i in range(1000):
        np.random.shuffle(cond_index)
        draws[i] = numpy_distance(dist1, dist1[cond_index])
    return distance, np.sum(draws >= distance) / len(draws)


def summary(dataset, features, metric):
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features, distance_metric=metric,
                               random_seed=13)
    pipeline.run()
    return pipeline.get_EDA_summary()


def nodes_of(dataset, features, metric):
    """The nodes the tree grows: one "Creating split" debug line per child, plus the root."""
    import logging

    class Count(logging.Handler):
        count = 1

        def emit(self, record):
            if record.getMessage().startswith("Creating split "):
                Count.count += 1

    root = logging.getLogger()
    handler, level = Count(level=logging.DEBUG), root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        summary(dataset, features, metric)
    finally:
        root.removeHandler(handler)
        root.setLevel(level)
    return Count.count


def road(name, dataset, features, own, plain_fn):
    plain = Plain(plain_fn)
    start = time.perf_counter()
    ours = summary(dataset, features, own)
    own_time = time.perf_counter() - start
    start = time.perf_counter()
    theirs = summary(dataset, features, plain)
    plain_time = time.perf_counter() - start
    pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"),
                                  theirs.drop(columns="segment_mask"))
    assert all(np.array_equal(a, b) for a, b in zip(ours.segment_mask, theirs.segment_mask))
    counted = Plain(own)
    own_peak = peak_memory(lambda: summary(dataset, features, own))
    plain_peak = peak_memory(lambda: summary(dataset, features, Plain(plain_fn)))
    nodes = nodes_of(dataset, features, own)
    print(f"{name}: {len(ours)} segments, {nodes} nodes, plain metric calls {plain.calls}")
    print(f"  library metric   {own_time:8.2f} s  peak {own_peak / 2**20:7.1f} MiB")
    print(f"  plain metric     {plain_time:8.2f} s  peak {plain_peak / 2**20:7.1f} MiB")
    print(f"  ratio            {plain_time / own_time:8.1f}x")
    print(ours.drop(columns="segment_mask").head(5).to_string())
    del counted


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rng = np.random.default_rng(11)
    frame = ks_frame(rows, rng)
    dataset = BiasDatasetBuilder.dataset(
        frame, label="amount", bias_params=PARAMS,
        cat_col=["sex", "region", "age_band", "note", "children"],
        cont_col=["income", "tenure"], register_creation=False)
    road("KS road", dataset, ["sex", "region", "age_band"], ks_2samp, plain_ks)

    from tamrix_helmsy.core.pipelines.eda_pipeline import hellinger_distance
    frame = hellinger_frame(2_000, rng)
    dataset = BiasDatasetBuilder.dataset(frame, label="outcome", bias_params=PARAMS,
                                         cat_col=["sex", "region"], register_creation=False)
    road("Hellinger road", dataset, ["sex", "region"], hellinger_distance, numpy_hellinger)


if __name__ == "__main__":
    main()
