"""The feature drift and concept drift scans against plain NumPy/SciPy, in one run.

A base and a comparison dataset of 1,000,000 rows each and 100 features (80 continuous: normal
floats with 1% missing values, whole-number ages and skewed incomes; 20 categorical: text labels
and small integer codes), a third of them shifted in the comparison dataset, and a 0/1 target. The scans run on
a snapshot of the two (through `execute`, and through the snapshot with its events and storage);
the baseline computes the same values column by column:

- feature drift: the Scott-rule edges from the pooled values (pandas' deviation, NumPy's
  extremes), `numpy.histogram` of both columns on them, the population stability index and
  `scipy.spatial.distance.jensenshannon` of the shares, `scipy.stats.ks_2samp` of the columns;
  categories are counted with `pandas.factorize`;
- concept drift: quantile bins (`numpy.quantile`, `numpy.digitize`) or categories of each
  feature, the table of target shares per bin from `numpy.bincount`, and
  `scipy.stats.wasserstein_distance`, `jensenshannon` and `scipy.stats.entropy` of every
  column of the tables, keeping the largest.

Both give the same values (checked). Reports the best time of the scans, the baseline's time,
one plain pass over the data (every column's buffer summed once by NumPy), bytes read, GB/s and
the process's peak memory during each.

Then the frames users have: the same rows and features, a quarter of them low-cardinality text
(object dtype) and five nullable or `category` columns with missing values (`Int64`, `Float64`,
`boolean`, `string`, `category`), beside the all-numeric frame of the same shape (the text and
categories as integer codes, missing as a code of its own; the nullable numbers as float64
with NaN). `scan_drift_metrics` runs the KS test
on the numeric columns and PSI on the rest, from the built snapshot to the stored scan; the
baseline computes the same per column with pandas, NumPy and SciPy (`ks_2samp` of the values as
floats, PSI of the `value_counts` shares). Reports the mixed frame's time beside the numeric
frame's (goal: within 2x) and beside the baseline (goal: at least 20x faster), and peak memory.

    .venv/bin/python bench/bench_drift.py [rows] [columns] [mixed]

With `mixed` only the second part runs.
"""

import logging
import os
import sys
import tempfile
import time
from collections import Counter

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
COLUMNS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
ROUNDS = 3
MIXED_ONLY = "mixed" in sys.argv[3:]

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.stats import entropy, ks_2samp, wasserstein_distance  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import \
    SimplePandasDataset  # noqa: E402
from tamrix_helmsy.core.measures import DRIFT_MEASURES, CONCEPT_DRIFT_MEASURES  # noqa: E402
from tamrix_helmsy.core.snapshots.snapshot_scans import (ConceptDriftMetricScan,  # noqa: E402
                                                          DriftMetricScan)
from tamrix_helmsy.core.snapshots.snapshot_scans.concept_drift_metrics_scan import \
    calculate_concept_drift_measures  # noqa: E402
from tamrix_helmsy.core.snapshots.snapshot_scans.drift_metrics_scan import \
    calculate_drift_measures  # noqa: E402

LABELS = np.array(["north", "south", "east", "west", "centre", "islands"], dtype=object)


class LightDataset(SimplePandasDataset):
    """Summary histograms of the stored snapshot are not what is measured here."""

    def histogram(self, feature_name, bins=15):
        return [[], []]


def make_frame(rows, columns, seed, shifted):
    rng = np.random.default_rng(seed)
    data = {}
    categorical = []
    continuous = []
    for i in range(columns):
        shift = shifted and i % 3 == 0
        name = f"f{i:03d}"
        kind = i % 10
        if kind < 6:
            values = rng.normal(loc=0.3 if shift else 0.0, size=rows)
            values[rng.random(rows) < 0.01] = np.nan
            continuous.append(name)
        elif kind == 6:
            values = rng.integers(18, 90 + (10 if shift else 0), rows)  # whole-number ages
            continuous.append(name)
        elif kind == 7:
            values = rng.lognormal(mean=10.5 + (0.2 if shift else 0.0), size=rows)  # incomes
            continuous.append(name)
        elif kind == 8:
            weights = np.array([6, 5, 4, 3, 2, 1 + (4 if shift else 0)], dtype=float)
            values = rng.choice(LABELS, rows, p=weights / weights.sum())
            categorical.append(name)
        else:
            values = rng.integers(0, 8 + (2 if shift else 0), rows)
            categorical.append(name)
        data[name] = values
    frame = pd.DataFrame(data)
    logits = np.nan_to_num(frame[continuous[0]].to_numpy()) + (0.5 if shifted else 0.0)
    target = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-logits))).astype(np.int64),
                       name="label")
    return frame, target, categorical, continuous


def dataset(frame, target, categorical, continuous, name):
    return LightDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                        categorical_features=categorical, continuous_features=continuous,
                        target_name="label", name=name)


# -- the plain baseline ---------------------------------------------------------------------


def psi_of(expected, actual):
    e = np.where(expected == 0, 0.0001, expected)
    a = np.where(actual == 0, 0.0001, actual)
    return np.sum((e - a) * np.log(e / a))


def baseline_feature_drift(base, comparison, names, categorical):
    values = {}
    for name in names:
        a = base.feature(name).to_numpy()
        b = comparison.feature(name).to_numpy()
        if name in categorical:
            codes, _ = pd.factorize(np.concatenate([a, b]), use_na_sentinel=False)
            k = codes.max() + 1
            e = np.bincount(codes[:len(a)], minlength=k) / len(a)
            n = np.bincount(codes[len(a):], minlength=k) / len(b)
        else:
            both = pd.concat([pd.Series(a), pd.Series(b)])
            std = np.std(both)
            low, high = np.nanmin(both), np.nanmax(both)
            count = len(a) + len(b)
            bins = (high - low) / ((3.49 * std) / count ** 0.3333333333333333) if std > 0 else 1
            edges = np.arange(0, bins + 1, 1) / bins * (high - low) + low
            edges[-1] = max(edges[-1], high)
            e = np.histogram(a, edges)[0] / len(a)
            n = np.histogram(b, edges)[0] / len(b)
        values[name] = {"psi": psi_of(e, n), "jensen_shannon": jensenshannon(e, n),
                        "kolmogorov_smirnov": ks_2samp(a, b)[1]}
    return values


def classes(a, b, categorical, bins):
    if categorical:
        codes, uniques = pd.factorize(np.concatenate([a, b]), sort=True)
        return codes, len(uniques)
    both = np.concatenate([a, b]).astype(float)
    edges = np.nanquantile(both, [k / bins for k in range(bins)])
    codes = np.digitize(both, edges) - 1
    codes[np.isnan(both)] = bins
    return codes, bins + int(np.isnan(both).any())


def baseline_concept_drift(base, comparison, names, categorical, bins=10):
    ta, tb = base.target.to_numpy(), comparison.target.to_numpy()
    target, rows = classes(ta, tb, True, bins)
    values = {}
    for name in names:
        a, b = base.feature(name).to_numpy(), comparison.feature(name).to_numpy()
        codes, cols = classes(a, b, name in categorical, bins)
        tables = []
        for t, f in ((target[:len(a)], codes[:len(a)]), (target[len(a):], codes[len(a):])):
            joint = np.bincount(t * cols + f, minlength=rows * cols).reshape(rows, cols)
            per_column = joint.sum(axis=0)
            share = per_column / len(f)
            with np.errstate(invalid="ignore", divide="ignore"):
                table = np.where(share > 0, (joint / len(t)) / share, 0.0)
            tables.append(table)
        inner = {}
        for measure, function in (("earth_mover_distance", wasserstein_distance),
                                  ("jensen_shannon_distance", jensenshannon),
                                  ("kl_divergence", entropy)):
            best = function(tables[0][:, 0], tables[1][:, 0])
            for j in range(1, cols):
                value = function(tables[0][:, j], tables[1][:, j])
                best = max(0.0 if np.isnan(value) else value, best)
            inner[measure] = best
        values[name] = inner
    return values


def one_pass(base, comparison, names):
    total = 0
    for ds in (base, comparison):
        for name in names:
            array = ds.feature(name).to_numpy()
            raw = np.frombuffer(memoryview(array).cast("B"), dtype=np.uint64)
            total += int(raw.sum())
    return total


# -- measuring ------------------------------------------------------------------------------


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def measured(fn, rounds=ROUNDS):
    best, result, peak = float("inf"), None, 0
    for _ in range(rounds):
        resident = memory("VmRSS")
        reset_peak()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        peak = max(peak, memory("VmHWM") - resident)
    return best, result, peak


def same(fast, slow, rtol):
    for feature, inner in slow.items():
        for measure, value in inner.items():
            mine = fast[feature][measure]
            mine = getattr(mine, "value", mine)
            if not np.isclose(mine, value, rtol=rtol, atol=0, equal_nan=True):
                raise AssertionError(f"{feature} {measure}: {mine!r} != {value!r}")


def main():
    start = time.perf_counter()
    frame, target, categorical, continuous = make_frame(ROWS, COLUMNS, 1, False)
    shifted, shifted_target, _, _ = make_frame(ROWS, COLUMNS, 2, True)
    base = dataset(frame, target, categorical, continuous, "base")
    comparison = dataset(shifted, shifted_target, categorical, continuous, "comparison")
    del frame, shifted
    snapshot = projects.open("bench").snapshots.create(name="bench", dataset=base, model=None,
                                                       comparison_dataset=comparison)
    names = sorted(base.feature_names)
    data_bytes = sum(ds.feature(n).to_numpy().nbytes for ds in (base, comparison) for n in names)
    print(f"{ROWS:,} rows x {len(names)} features per dataset ({len(continuous)} continuous, "
          f"{len(categorical)} categorical), {data_bytes / 1e9:.2f} GB of column data; built in "
          f"{time.perf_counter() - start:.0f}s (not measured)")
    log = logging.getLogger("bench")

    t_pass, _, m_pass = measured(lambda: one_pass(base, comparison, names))
    t_drift, drift, m_drift = measured(lambda: calculate_drift_measures(
        snapshot, names, list(DRIFT_MEASURES), log))
    t_concept, concept, m_concept = measured(lambda: calculate_concept_drift_measures(
        snapshot, list(CONCEPT_DRIFT_MEASURES), log))
    t_scans, _, m_scans = measured(lambda: (snapshot.scan_drift_metrics(),
                                            snapshot.scan_concept_drift_metrics()))
    t_execute, _, _ = measured(lambda: (DriftMetricScan.execute(snapshot=snapshot),
                                        ConceptDriftMetricScan.execute(snapshot=snapshot)))
    t_base_drift, slow_drift, m_base_drift = measured(
        lambda: baseline_feature_drift(base, comparison, names, categorical), rounds=1)
    t_base_concept, slow_concept, m_base_concept = measured(
        lambda: baseline_concept_drift(base, comparison, names, categorical), rounds=1)

    # The same values: the KS p-values and the Jensen-Shannon values are the same SciPy calls
    # on the same inputs; the baseline's vectorised index sums its terms in another order.
    same(drift, slow_drift, rtol=1e-12)
    same(concept, slow_concept, rtol=1e-12)

    gb = data_bytes / 1e9
    rows = [
        ("one pass over the data (NumPy sums)", t_pass, m_pass),
        ("feature drift, native road", t_drift, m_drift),
        ("concept drift, native road", t_concept, m_concept),
        ("both scans through the snapshot", t_scans, m_scans),
        ("both scans, execute only", t_execute, None),
        ("feature drift, NumPy/SciPy baseline", t_base_drift, m_base_drift),
        ("concept drift, NumPy/SciPy baseline", t_base_concept, m_base_concept),
    ]
    print(f"\n  {'':40s} {'time':>9s} {'GB/s':>7s} {'peak extra':>11s}")
    for name, seconds, peak in rows:
        extra = f"{peak / 1e9:9.2f}GB" if peak is not None else f"{'':11s}"
        print(f"  {name:40s} {seconds:8.2f}s {gb / seconds:7.1f} {extra}")
    both = t_drift + t_concept
    baseline = t_base_drift + t_base_concept
    print(f"\n  bytes read per pass: {data_bytes:,} ({gb:.2f} GB)")
    print(f"  feature drift: {t_base_drift / t_drift:.1f}x faster than the baseline, "
          f"{t_drift / t_pass:.2f}x one pass")
    print(f"  concept drift: {t_base_concept / t_concept:.1f}x faster than the baseline, "
          f"{t_concept / t_pass:.2f}x one pass")
    print(f"  both: {baseline / both:.1f}x faster than the baseline, {both / t_pass:.2f}x one pass,"
          f" {gb / both:.1f} GB/s")
    print(f"  peak memory above the resident datasets: {max(m_drift, m_concept) / 1e9:.2f} GB "
          f"({max(m_drift, m_concept) / data_bytes:.2f}x the column data); process peak "
          f"{memory('VmHWM') / 1e9:.1f} GB")


# -- the frames users have ------------------------------------------------------------------

NULLABLE = ("Int64", "Float64", "boolean", "string", "category")


def make_mixed_frame(rows, columns, seed, shifted, numeric_only):
    """A quarter text columns, five nullable or category columns with 5% missing values, the
    rest floats and whole numbers; `numeric_only` holds the same columns as NumPy numbers."""
    rng = np.random.default_rng(seed)
    data, numeric, rest = {}, [], []
    for i in range(columns):
        shift = shifted and i % 3 == 0
        name = f"m{i:03d}"
        if i % 4 == 3:  # a quarter low-cardinality text
            weights = np.array([6, 5, 4, 3, 2, 1 + (4 if shift else 0)], dtype=float)
            codes = rng.choice(len(LABELS), rows, p=weights / weights.sum())
            data[name] = codes if numeric_only else LABELS[codes]
            rest.append(name)
        elif i < 4 * len(NULLABLE) and i % 4 == 0:  # the five nullable and category columns
            kind = NULLABLE[i // 4]
            missing = rng.random(rows) < 0.05
            if kind in ("Int64", "Float64"):
                values = rng.integers(0, 50 + (10 if shift else 0), rows).astype(float)
                values[missing] = np.nan
                data[name] = values if numeric_only else pd.array(
                    np.where(missing, None, values), dtype=kind)
                numeric.append(name)
            else:
                codes = rng.integers(0, 2 if kind == "boolean" else 5 + (1 if shift else 0),
                                     rows).astype(float)
                codes[missing] = np.nan
                if numeric_only:  # missing as a code of its own, as text counts it
                    data[name] = np.nan_to_num(codes, nan=-1).astype(np.int64)
                elif kind == "boolean":
                    data[name] = pd.array(np.where(missing, None, codes == 1), dtype="boolean")
                else:
                    words = np.where(missing, None, LABELS[np.nan_to_num(codes).astype(int)])
                    data[name] = pd.Series(words, dtype=kind)
                rest.append(name)
        elif i % 2 == 0:
            values = rng.normal(loc=0.3 if shift else 0.0, size=rows)
            data[name] = values
            numeric.append(name)
        else:
            data[name] = rng.integers(18, 90 + (10 if shift else 0), rows)
            numeric.append(name)
    frame = pd.DataFrame(data)
    target = pd.Series(rng.integers(0, 2, rows), name="label")
    return frame, target, rest, numeric


def mixed_scan(snapshot, numeric, rest):
    """The user's road: KS on the numeric columns, PSI on the rest, stored."""
    ks = snapshot.scan_drift_metrics(features=numeric, drift_measures=["kolmogorov_smirnov"])
    psi = snapshot.scan_drift_metrics(features=rest, drift_measures=["psi"])
    return ks, psi


def mixed_baseline(base, comparison, numeric, rest):
    values = {}
    for name in numeric:
        a = base.feature(name).to_numpy(dtype=float, na_value=np.nan)
        b = comparison.feature(name).to_numpy(dtype=float, na_value=np.nan)
        values[name] = {"kolmogorov_smirnov": ks_2samp(a, b)[1]}
    for name in rest:
        a = base.feature(name).astype(object).value_counts(dropna=False, normalize=True)
        b = comparison.feature(name).astype(object).value_counts(dropna=False, normalize=True)
        keys = list(dict.fromkeys(list(a.index) + list(b.index)))
        values[name] = {"psi": psi_of(a.reindex(keys, fill_value=0).to_numpy(),
                                      b.reindex(keys, fill_value=0).to_numpy())}
    return values


def mixed_main():
    log = logging.getLogger("bench")
    figures = {}
    for numeric_only in (True, False):
        start = time.perf_counter()
        frame, target, rest, numeric = make_mixed_frame(ROWS, COLUMNS, 3, False, numeric_only)
        shifted, shifted_target, _, _ = make_mixed_frame(ROWS, COLUMNS, 4, True, numeric_only)
        base = dataset(frame, target, rest, numeric, "base")
        comparison = dataset(shifted, shifted_target, rest, numeric, "comparison")
        del frame, shifted
        snapshot = projects.open("bench").snapshots.create(
            name="mixed", dataset=base, model=None, comparison_dataset=comparison)
        label = "all-numeric" if numeric_only else "mixed"
        print(f"\n{label} frame: {ROWS:,} + {ROWS:,} rows x {COLUMNS} features "
              f"({len(numeric)} KS, {len(rest)} PSI); built in "
              f"{time.perf_counter() - start:.0f}s (not measured)")
        t_scan, _, m_scan = measured(lambda: mixed_scan(snapshot, numeric, rest))
        by_name = {m.__name__: m for m in DRIFT_MEASURES}
        found = dict(calculate_drift_measures(snapshot, numeric,
                                              [by_name["kolmogorov_smirnov"]], log))
        found.update(calculate_drift_measures(snapshot, rest, [by_name["psi"]], log))
        t_base, slow, m_base = measured(
            lambda: mixed_baseline(base, comparison, numeric, rest), rounds=1)
        same(found, slow, rtol=1e-9)
        figures[label] = (t_scan, m_scan, t_base, m_base)
        print(f"  {'scan_drift_metrics, snapshot to stored scan':48s} {t_scan:8.2f}s "
              f"peak extra {m_scan / 1e9:6.2f}GB")
        print(f"  {'per-column pandas/NumPy/SciPy baseline':48s} {t_base:8.2f}s "
              f"peak extra {m_base / 1e9:6.2f}GB")
        print(f"  {t_base / t_scan:.1f}x faster than the baseline (goal 20x)")
        del snapshot, base, comparison
    mixed, plain = figures["mixed"][0], figures["all-numeric"][0]
    print(f"\n  mixed frame / all-numeric frame: {mixed / plain:.2f}x (goal within 2x)")


if __name__ == "__main__":
    if not MIXED_ONLY:
        main()
    mixed_main()
