"""The snapshot's four data-quality scans at scale, beside plain pandas doing the same counts.

A base dataset of ROWS rows x 30 columns (18 float features with zeros, NaN and a few far
outliers, 5 integer features, 6 text categories, an integer target; 0.1 % of the rows repeat
other rows) and a comparison dataset of ROWS / 10 rows in which two categories are gone and two
are new. Each scan runs through the snapshot, from the built dataset to the stored scan:

- `scan_duplicate_rows`; baseline: `duplicated(keep=False)` over every column, then
  `groupby(...).size()` of the duplicated rows;
- `unknown_missing_categories_scan`; baseline: `unique` of every categorical column (and the
  target) on both sides and the two set differences;
- `scan_outliers`; baseline: per continuous column `mean`, `std(ddof=0)` and the z-scores above 3;
- `scan_sparsity`; baseline: `(frame == 0) | frame.isna()` over the features and the target.

Beside them, one plain pass reads every cell once (`sum` of each numeric column, `isna` of each
text column). Reports the best time of a few rounds, the ratio to the baseline and to the plain
pass, the rate in GB/s of column data and the peak memory (traced and resident) of one round.
Both roads must give the same findings.

    .venv/bin/python bench/bench_data_quality_scans.py [rows]
"""

import os
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ROUNDS = 3

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, peak_memory  # noqa: E402
from bench_data_issues import resident_peak_growth  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402

FLOATS = [f"f{i}" for i in range(18)]
INTS = [f"i{i}" for i in range(5)]
TEXTS = [f"c{i}" for i in range(6)]
WORDS = np.array([f"word{i}" for i in range(12)], dtype=object)


def make_frame(rows, rng, comparison):
    frame = {}
    for k, name in enumerate(FLOATS):
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.05 * (k % 4)] = 0.0
        values[rng.random(rows) < 0.01 * (k % 3)] = np.nan
        if k % 2 == 0:
            values[rng.choice(rows, 20, replace=False)] = 50.0
        frame[name] = values
    for name in INTS:
        frame[name] = rng.integers(0, 50, rows)
    for name in TEXTS:
        # Words 0-9 in the base; the comparison drops words 0 and 1 and has new words 10 and 11.
        frame[name] = WORDS[rng.integers(2, 12, rows) if comparison else rng.integers(0, 10, rows)]
    frame["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(frame)
    if not comparison:
        planted = rows // 1000
        source = rng.choice(rows, planted, replace=False)
        target = rng.choice(np.setdiff1d(np.arange(rows), source), planted, replace=False)
        frame.iloc[target] = frame.iloc[source].to_numpy()
        for name in INTS + ["y"]:
            frame[name] = frame[name].astype("int64")
        for name in FLOATS:
            frame[name] = frame[name].astype("float64")
    return frame


def dataset_of(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="y", cat_col=TEXTS, cont_col=FLOATS + INTS,
                                        name=name)


def columns_of(dataset):
    frame = dataset.all_features
    return [frame[name] for name in frame.columns] + [dataset.target]


def whole(dataset):
    return pd.concat([dataset.all_features, dataset.target], axis=1)


def plain_pass(datasets):
    total = 0
    for dataset in datasets:
        for column in columns_of(dataset):
            values = column.to_numpy()
            if values.dtype == object:
                total += int(pd.isna(values).sum())
            else:
                values.sum()
    return total


def data_bytes(datasets):
    return sum(column.to_numpy().nbytes for dataset in datasets for column in columns_of(dataset))


# Baselines ----------------------------------------------------------------------------------

def duplicate_baseline(frame):
    repeated = frame[frame.duplicated(keep=False)]
    sizes = repeated.groupby(list(frame.columns)).size()
    return sorted(sizes.tolist())


def category_baseline(base, comparison):
    found = {}
    for name in TEXTS + ["y"]:
        left = set(base[name].dropna().unique())
        right = set(comparison[name].dropna().unique())
        found[name] = (sorted(left - right), sorted(right - left))
    return found


def outlier_baseline(frame):
    counts = {}
    for name in FLOATS + INTS:
        column = frame[name]
        mean, deviation = column.mean(), column.std(ddof=0)
        counts[name] = int(((column - mean) / deviation).abs().gt(3.0).sum()) if deviation > 0 else 0
    return {name: count for name, count in counts.items() if count > 0}


def sparsity_baseline(frame):
    return float(((frame == 0) | frame.isna()).to_numpy().mean())


def report(label, scan, baseline, plain, volume):
    scan_time = best_time(scan, ROUNDS)
    base_time = best_time(baseline, ROUNDS)
    print(f"{label}: scan {scan_time:.2f} s ({volume / scan_time / 1e9:.2f} GB/s), "
          f"pandas {base_time:.2f} s ({volume / base_time / 1e9:.2f} GB/s), "
          f"plain pass {plain:.2f} s; scan/pandas {scan_time / base_time:.2f}x, "
          f"scan/plain pass {scan_time / plain:.2f}x")
    print(f"  traced peak: scan {peak_memory(scan) / 1e6:.0f} MB, "
          f"pandas {peak_memory(baseline) / 1e6:.0f} MB; resident peak added: "
          f"scan {resident_peak_growth(scan) / 1e6:.0f} MB, "
          f"pandas {resident_peak_growth(baseline) / 1e6:.0f} MB")


def main():
    rng = np.random.default_rng(7)
    start = time.perf_counter()
    base = dataset_of(make_frame(ROWS, rng, False), "base")
    comparison = dataset_of(make_frame(ROWS // 10, rng, True), "comparison")
    project = projects.open("data quality bench")
    snapshot = project.snapshots.create(name="pair", dataset=base,
                                        comparison_dataset=comparison, model=None)
    frame, other = whole(base), whole(comparison)
    print(f"{ROWS:,} + {ROWS // 10:,} rows x {frame.shape[1]} columns built in "
          f"{time.perf_counter() - start:.0f} s")

    _, issues, aggregates = snapshot.scan_duplicate_rows()
    assert sorted(issues["value"].tolist()) == duplicate_baseline(frame), "duplicates"
    _, issues, _ = snapshot.unknown_missing_categories_scan()
    found = {name: ([], []) for name in TEXTS + ["y"]}
    for kind, feature, value in zip(issues["name"], issues["feature"], issues["value"]):
        found[feature][kind == "Unknown Category"].append(value)
    assert found == category_baseline(frame, other), "categories"
    _, issues, _ = snapshot.scan_outliers()
    assert dict(zip(issues["feature"], issues["measure_value"])) == outlier_baseline(frame), \
        "outliers"
    _, issues, _ = snapshot.scan_sparsity(threshold=0.0)
    assert abs(issues["measure_value"].iloc[0] - sparsity_baseline(frame)) < 1e-12, "sparsity"
    print(f"findings agree: {len(aggregates)} duplicate aggregate, "
          f"{int(aggregates['issues_found'].iloc[0])} duplicate groups")

    plain_base = best_time(lambda: plain_pass([base]), ROUNDS)
    plain_both = best_time(lambda: plain_pass([base, comparison]), ROUNDS)
    volume = data_bytes([base])
    report("duplicate rows", lambda: snapshot.scan_duplicate_rows(),
           lambda: duplicate_baseline(frame), plain_base, volume)
    report("missing/unknown categories", lambda: snapshot.unknown_missing_categories_scan(),
           lambda: category_baseline(frame, other), plain_both, data_bytes([base, comparison]))
    report("outliers", lambda: snapshot.scan_outliers(), lambda: outlier_baseline(frame),
           plain_base, volume)
    report("sparsity", lambda: snapshot.scan_sparsity(), lambda: sparsity_baseline(frame),
           plain_base, volume)


if __name__ == "__main__":
    main()
