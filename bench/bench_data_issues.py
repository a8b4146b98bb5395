"""The snapshot's data-issue scan at scale, beside plain pandas doing the same counts, in one run.

A base dataset of ROWS rows x 30 columns (18 float and 4 integer features, 6 text categories,
two id columns with some missing values, planted duplicate rows and violated orderings of two
columns) is compared with a comparison dataset of ROWS / 5 rows (shifted ranges, new
categories), and then checked alone:

- two datasets: `scan_data_issues` on a snapshot holding both (comparison step, events, stored
  scan); the baseline takes the missing and new columns, then per shared column pandas `unique`
  of both sides (categories) or `min` and `max` of both sides (continuous features);
- one dataset: `scan_data_issues` on a snapshot of the base alone with one ordering; the
  baseline counts `duplicated(keep=False)` rows over the compared features, `isna` of each id
  column and the rows in which one column exceeds the other.

Beside them, one plain pass over the same data reads every cell once (`sum` of each numeric
column, `isna` of each text column). Reports the best time of a few rounds, the ratio to the
baseline and to the plain pass, the rate in GB/s of column data, the peak of traced allocations
and the peak resident memory added by one round (native buffers included). Both roads must give
the same findings.

    .venv/bin/python bench/bench_data_issues.py [rows]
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

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402

FLOATS = [f"f{i}" for i in range(18)]
INTS = [f"i{i}" for i in range(4)]
TEXTS = [f"c{i}" for i in range(6)]
IDS = ["id0", "id1"]
WORDS = np.array([f"word{i}" for i in range(12)], dtype=object)


def make_frame(rows, rng, comparison):
    frame = {}
    for name in FLOATS:
        frame[name] = rng.normal(size=rows)
    # f1 never below f0, but in the planted rows.
    frame["f1"] = frame["f0"] + np.abs(frame["f1"])
    for name in INTS:
        frame[name] = rng.integers(0, 50, rows)
    for name in TEXTS:
        frame[name] = WORDS[rng.integers(0, 10, rows)]
    frame["id0"] = np.arange(rows, dtype=float)
    frame["id1"] = rng.integers(0, 1_000_000, rows)
    frame["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(frame)
    if comparison:
        for name in FLOATS[2:6]:
            frame[name] += 3.0
        frame["c0"] = WORDS[rng.integers(0, 12, rows)]  # two new words
        return frame
    planted = rng.choice(rows, 2_000, replace=False)
    frame.loc[planted, "f1"] = frame.loc[planted, "f0"] - 1.0
    frame.loc[rng.choice(rows, 3_000, replace=False), "id0"] = np.nan
    # 1,500 rows repeat others on every feature but the ids.
    source = rng.choice(rows, 1_500, replace=False)
    target = rng.choice(np.setdiff1d(np.arange(rows), source), 1_500, replace=False)
    features = FLOATS + INTS + TEXTS
    frame.loc[target, features] = frame.loc[source, features].to_numpy()
    for name in INTS:
        frame[name] = frame[name].astype("int64")
    return frame


def dataset_of(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="y", cat_col=TEXTS, cont_col=FLOATS + INTS,
                                        id_col=IDS, name=name)


def columns_of(dataset):
    frame = dataset.all_features
    return [frame[name] for name in frame.columns] + [dataset.target]


def plain_pass(datasets):
    total = 0
    for dataset in datasets:
        for column in columns_of(dataset):
            values = column.to_numpy()
            total += int(pd.isna(values).sum()) if values.dtype == object else 1
            if values.dtype != object:
                values.sum()
    return total


def data_bytes(datasets):
    return sum(column.to_numpy().nbytes for dataset in datasets for column in columns_of(dataset))


def comparison_baseline(base, comparison):
    a, b = base.all_features, comparison.all_features
    found = {"missing": sorted(set(a.columns) - set(b.columns)),
             "unknown": sorted(set(b.columns) - set(a.columns))}
    for name in TEXTS:
        left = set(a[name].dropna().unique())
        right = set(b[name].dropna().unique())
        found[name] = (sorted(left - right), sorted(right - left))
    for name in FLOATS + INTS:
        found[name] = (b[name].min() < a[name].min(), b[name].max() > a[name].max())
    return found


def comparison_found(issues):
    found = {"missing": [], "unknown": []}
    for name in TEXTS:
        found[name] = ([], [])
    for name in FLOATS + INTS:
        found[name] = (False, False)
    for name, feature, value in zip(issues["name"], issues["feature"], issues["value"]):
        if name == "missing_feature":
            found["missing"].append(value)
        elif name == "unrecognized_feature":
            found["unknown"].append(value)
        elif name in ("missing_category", "unrecognized_category"):
            found[feature][name == "unrecognized_category"].append(value)
        elif name.startswith("feature_value"):
            below, above = found[feature]
            found[feature] = (below or name.endswith("minimum"), above or name.endswith("maximum"))
    return found


def solo_baseline(base):
    frame = base.all_features
    compared = FLOATS + INTS + TEXTS
    return {"order_violation": int((frame["f0"] > frame["f1"]).sum()),
            "missing_id": int(sum(frame[name].isna().sum() for name in IDS)),
            "duplicate_record": int(frame.duplicated(subset=compared, keep=False).sum())}


def resident_peak_growth(fn):
    """Peak resident memory added by fn (Linux: the peak is reset before the call)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        return float("nan")

    def read(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        return 0

    before = read("VmRSS:")
    fn()
    return read("VmHWM:") - before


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
    comparison = dataset_of(make_frame(ROWS // 5, rng, True), "comparison")
    project = projects.open("data issues bench")
    pair = project.snapshots.create(name="pair", dataset=base, comparison_dataset=comparison,
                                    model=None)
    alone = project.snapshots.create(name="alone", dataset=base, model=None)
    print(f"{ROWS:,} + {ROWS // 5:,} rows x {base.all_features.shape[1] + 1} columns built in "
          f"{time.perf_counter() - start:.0f} s")

    _, issues, _ = pair.scan_data_issues()
    assert comparison_found(issues) == comparison_baseline(base, comparison), "comparison"
    _, _, aggregates = alone.scan_data_issues(orderings=[("f0", "f1")])
    counts = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert counts == solo_baseline(base), (counts, solo_baseline(base))
    print(f"findings agree: {len(issues)} comparison issues, solo counts {counts}")

    plain_both = best_time(lambda: plain_pass([base, comparison]), ROUNDS)
    plain_base = best_time(lambda: plain_pass([base]), ROUNDS)
    report("two datasets", lambda: pair.scan_data_issues(),
           lambda: comparison_baseline(base, comparison), plain_both,
           data_bytes([base, comparison]))
    report("one dataset", lambda: alone.scan_data_issues(orderings=[("f0", "f1")]),
           lambda: solo_baseline(base), plain_base, data_bytes([base]))


if __name__ == "__main__":
    main()
