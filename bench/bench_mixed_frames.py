"""The duplicate-row, data-issues and fingerprint scans on the frames users have, beside the same
frame held as NumPy numbers and beside pandas, in one run.

A dataset of ROWS rows x 30 features and a 0/1 target: 12 float columns with 1% missing values,
5 integer columns, 8 low-cardinality text columns (object dtype) and five nullable or category
columns with 5% missing values (`Int64`, `Float64`, `boolean`, `string`, `category`), a few
planted duplicate rows; a comparison dataset of ROWS / 5 rows from another seed for the
data-issues scan. The all-numeric frame holds the same values as NumPy numbers (text and
categories as integer codes, the nullable columns as float64 with NaN).

Each scan runs from the built snapshots to the stored result:
- `scan_duplicate_rows`; baseline: `DataFrame.duplicated(keep=False)` of the rows without a
  missing value (the scan leaves rows with one out, as it always has for NaN) and the sizes of
  the repeated groups;
- `scan_data_issues` of the dataset and of the pair; baseline: the duplicated records, the
  categories gone and new, the numbers below the smallest and above the largest value;
- `scan_fingerprints` of two snapshots of the dataset; baseline: pandas' reductions of every
  column of both frames (`count`, `min`, `max`, `mean`, `median`, `sum`, `nunique`, `std` of
  numbers; `count`, `nunique` of the rest).

Checked: the duplicate groups equal pandas', every scan gives the same issues on both frames,
the fingerprints of one dataset match. Reports each time and resident peak, the mixed frame's
time over the all-numeric frame's (goal: within 2x) and over pandas'.

    .venv/bin/python bench/bench_mixed_frames.py [rows]
"""

import os
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from bench_library_road import timed  # noqa: E402
import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402

LABELS = np.array(["north", "south", "east", "west", "centre", "islands"], dtype=object)
FLOATS = [f"f{i:02d}" for i in range(12)]
INTS = [f"i{i}" for i in range(5)]
TEXTS = [f"t{i}" for i in range(8)]
NULLABLE = {"n_int": "Int64", "n_float": "Float64", "n_bool": "boolean", "n_text": "string",
            "n_cat": "category"}
NUMBERS = FLOATS + INTS + ["n_int", "n_float"]
CATEGORIES = TEXTS + ["n_bool", "n_text", "n_cat"]


def make_frame(rows, seed, numeric_only):
    rng = np.random.default_rng(seed)
    data = {}
    for name in FLOATS:
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.01] = np.nan
        data[name] = values
    for k, name in enumerate(INTS):
        data[name] = rng.integers(0, 10 ** (k + 1), rows)
    for name in TEXTS:
        codes = rng.integers(0, 5 + seed % 2, rows)  # the comparison has a category more
        data[name] = codes if numeric_only else LABELS[codes]
    for name, kind in NULLABLE.items():
        missing = rng.random(rows) < 0.05
        codes = rng.integers(0, 2 if kind == "boolean" else 40, rows)
        if numeric_only:
            data[name] = np.where(missing, np.nan, codes)
        elif kind == "boolean":
            data[name] = pd.array(np.where(missing, None, codes == 1), dtype=kind)
        elif kind in ("string", "category"):
            data[name] = pd.Series(np.where(missing, None, LABELS[codes % 6]), dtype=kind)
        else:
            data[name] = pd.array(np.where(missing, None, codes), dtype=kind)
    data["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(data)
    planted = max(rows // 100_000, 3)
    source = rng.choice(rows // 2, planted, replace=False)
    target = rows // 2 + rng.choice(rows // 2, planted, replace=False)
    for name in frame.columns:  # column by column: each keeps its dtype
        column = frame[name].to_numpy(copy=True) if frame[name].dtype.kind in "biufO" else None
        if column is not None:
            column[target] = column[source]
            frame[name] = column
        else:
            values = frame[name].copy()
            values.iloc[target] = values.iloc[source].to_numpy()
            frame[name] = values
    return frame


def dataset_of(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="y", cat_col=CATEGORIES, cont_col=NUMBERS,
                                        name=name, register_creation=False)


# Baselines ----------------------------------------------------------------------------------

def duplicate_baseline(frame):
    complete = frame.dropna()
    repeated = complete[complete.duplicated(keep=False)]
    return sorted(repeated.groupby(list(frame.columns), observed=True).size().tolist())


def issues_baseline(base, comparison):
    complete = base.dropna(subset=NUMBERS + CATEGORIES)
    found = {"duplicated": int(complete.duplicated(subset=NUMBERS + CATEGORIES, keep=False).sum())}
    for name in CATEGORIES:
        left, right = set(base[name].dropna().unique()), set(comparison[name].dropna().unique())
        found[name] = (len(left - right), len(right - left))
    for name in NUMBERS:
        found[name] = (comparison[name].min() < base[name].min(),
                       comparison[name].max() > base[name].max())
    return found


def fingerprint_baseline(frames):
    results = []
    for frame in frames:
        per_column = {}
        for name in frame.columns:
            column = frame[name]
            wanted = (("count", "min", "max", "mean", "median", "sum", "nunique", "std")
                      if name in NUMBERS else ("count", "nunique"))
            per_column[name] = {w: getattr(column, w)() for w in wanted}
        results.append(per_column)
    return results


def counts(tables):
    """Issues found by name, and the issues' values."""
    _, issues, aggregates = tables
    by_name = aggregates.groupby("name")[["total_issues_tested", "issues_found"]].sum()
    return by_name.to_dict("index"), sorted(map(str, issues["value"]))


def main():
    figures, outcomes = {}, {}
    for numeric_only in (True, False):
        label = "all-numeric" if numeric_only else "mixed"
        start = time.perf_counter()
        frame = make_frame(ROWS, 1, numeric_only)
        changed = make_frame(ROWS // 5, 2, numeric_only)
        project = projects.open("bench")
        dataset = dataset_of(frame, "base")
        solo = project.snapshots.create(name="solo", dataset=dataset, model=None)
        again = project.snapshots.create(name="again", dataset=dataset, model=None)
        pair = project.snapshots.create(name="pair", dataset=dataset, model=None,
                                        comparison_dataset=dataset_of(changed, "changed"))
        print(f"\n{label} frame: {ROWS:,} rows x {frame.shape[1] - 1} features + target, "
              f"{frame.memory_usage(deep=False).sum() / 1e9:.2f} GB (text as pointers); "
              f"built in {time.perf_counter() - start:.0f}s (not measured)")
        rows = []
        t_scan, m_scan, found = timed(solo.scan_duplicate_rows)
        t_base, m_base, groups = timed(lambda: duplicate_baseline(frame))
        assert sorted(found[1]["value"].tolist()) == groups, (found[1]["value"].tolist(), groups)
        rows.append(("duplicate rows", t_scan, m_scan, t_base, m_base, counts(found)))
        t_scan, m_scan, found = timed(lambda: (solo.scan_data_issues(), pair.scan_data_issues()))
        t_base, m_base, _ = timed(lambda: issues_baseline(frame, changed))
        rows.append(("data issues (dataset, pair)", t_scan, m_scan, t_base, m_base,
                     [counts(tables) for tables in found]))
        t_scan, m_scan, found = timed(lambda: again.scan_fingerprints(solo))
        t_base, m_base, _ = timed(lambda: fingerprint_baseline([frame, frame]))
        assert len(found[1]) == 0, found[1].head()
        rows.append(("fingerprints", t_scan, m_scan, t_base, m_base, counts(found)))
        print(f"  {'':28s} {'scan':>8s} {'pandas':>8s} {'ratio':>6s} {'peak scan':>10s} "
              f"{'peak pandas':>12s}")
        for name, t_scan, m_scan, t_base, m_base, outcome in rows:
            print(f"  {name:28s} {t_scan:7.2f}s {t_base:7.2f}s {t_base / t_scan:5.1f}x "
                  f"{m_scan / 1e9:8.2f}GB {m_base / 1e9:10.2f}GB")
            figures.setdefault(name, {})[label] = t_scan
            outcomes.setdefault(name, {})[label] = outcome
        del frame, changed, dataset, solo, again, pair
    print("\n  mixed frame / all-numeric frame (goal within 2x):")
    for name, times in figures.items():
        print(f"  {name:28s} {times['mixed'] / times['all-numeric']:5.2f}x")
        # The same values in another dtype: the same issues, found and tested.
        mixed, plain = outcomes[name]["mixed"], outcomes[name]["all-numeric"]
        if name == "duplicate rows":
            assert mixed[0] == plain[0], (mixed, plain)
        elif name == "data issues (dataset, pair)":
            assert [m[0] for m in mixed] == [p[0] for p in plain], (mixed, plain)
        else:
            assert mixed[0].keys() == plain[0].keys(), (mixed, plain)


if __name__ == "__main__":
    main()
