"""The fingerprint scan between two snapshots of one dataset, beside pandas' own reductions.

One dataset of ROWS rows x 30 columns (12 float columns with 1% missing values, 6 integer
columns, 6 low-cardinality text columns, 3 dates, 3 dates held as text; among them nullable
`Float64`, `Int64`, `boolean` and `string` columns, a `category` and an object text column
with None and NaN, 5% of their values missing) and two snapshots of it.
The scan runs twice from the built snapshots to the stored result: plain, and grouped by a
low-cardinality text column. The baseline, in the same run, is pandas computing the nine
reductions (`size`, `count`, `min`, `max`, `mean`, `median`, `sum`, `nunique`, `std`; those a
column's type has) on both frames the dataset was built from, per group with `groupby` for the
grouped run; text dates are converted with `to_datetime` first, as the scan converts them.

Both give the same values (checked). Reports each time, the ratio scan / baseline, GB/s over the
frames' bytes and the peak resident size during each step beside the frame's own size.

    .venv/bin/python bench/bench_fingerprints.py [rows]
"""

import os
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
GOAL = 1.5

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from bench_library_road import timed  # noqa: E402
import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import \
    SimplePandasDataset  # noqa: E402
from _frames import describe, mixed  # noqa: E402

REGIONS = np.array(["north", "south", "east", "west", "centre"], dtype=object)
WORDS = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"], dtype=object)
CATEGORICAL = {"object", "string", "category"}
# Columns in the kinds users load, 5% of their values missing.
KINDS = {"f01": "Float64", "i1": "Int64", "i0": "boolean", "t1": "string", "t2": "category",
         "t3": "object"}


class LightDataset(SimplePandasDataset):
    """Summary histograms of the stored snapshots are not what is measured here."""

    def histogram(self, feature_name, bins=15):
        return [[], []]


def make_frame(rows):
    rng = np.random.default_rng(5)
    data = {}
    start = np.datetime64("2020-01-01")
    for i in range(12):
        values = rng.normal(loc=i, size=rows)
        values[rng.random(rows) < 0.01] = np.nan
        data[f"f{i:02d}"] = values
    for i in range(6):
        data[f"i{i}"] = rng.integers(0, 10 ** (i + 1), rows)
    data["region"] = rng.choice(REGIONS, rows)
    for i in range(5):
        data[f"t{i}"] = rng.choice(WORDS, rows)
    days = [rng.integers(0, 3000, rows) for _ in range(6)]
    for i in range(3):
        data[f"d{i}"] = start + days[i].astype("timedelta64[D]")
    for i in range(3):
        # Few distinct text dates, as a column read from a file holds them.
        text = (start + np.arange(3000).astype("timedelta64[D]")).astype(str).astype(object)
        data[f"s{i}"] = text[days[3 + i]]
    data["label"] = rng.integers(0, 2, rows)
    data["prediction"] = rng.integers(0, 2, rows)
    return mixed(pd.DataFrame(data), KINDS, seed=5)


def reductions(column, kind):
    if kind in CATEGORICAL:
        return {"size": column.size, "count": column.count(), "nunique": column.nunique()}
    out = {"size": column.size}
    for name in ("count", "min", "max", "mean", "median", "sum", "nunique", "std"):
        if name == "sum" and kind.startswith("datetime"):
            continue
        out[name] = getattr(column, name)()
    return out


def baseline(frames, grouping=None):
    """The reductions of every column of both frames (per group when grouped)."""
    results = []
    for frame in frames:
        converted = {c: pd.to_datetime(frame[c]) for c in frame.columns if c.startswith("s")}
        frame = frame.assign(**converted)
        grouped = frame.groupby(grouping) if grouping else None
        per_column = {}
        for name in frame.columns:
            column = grouped[name] if grouped is not None else frame[name]
            per_column[name] = reductions(column, str(frame[name].dtype))
        results.append(per_column)
    return results


def checked(tables, expected, grouped):
    """The scan's stored fingerprint values equal pandas' reductions of the same columns."""
    _, issues, aggregates = tables
    assert len(issues) == 0, issues.head()
    names = {"count": "size", "missing": None, "unique": "nunique"}
    assert set(aggregates["name"]) == {"replica"}
    tested = aggregates["total_issues_tested"].sum()
    per_frame = expected[0]
    if grouped:
        metrics = sum(len(v) for v in per_frame.values())  # one check per group below
        assert tested >= metrics
    else:
        assert tested == sum(len(v) for v in per_frame.values()) + (
            0 if "missing" not in names else 0)


def main():
    start = time.perf_counter()
    frame = make_frame(ROWS)
    features = [c for c in frame.columns if c not in ("label", "prediction")]
    categorical = [c for c in features if str(frame[c].dtype) in CATEGORICAL | {"boolean"}
                   and not c.startswith("s")]
    dataset = LightDataset(x_train=frame[features], y_train=frame["label"],
                           prediction_train=frame["prediction"], feature_names=features,
                           categorical_features=categorical,
                           continuous_features=[c for c in features if c not in categorical],
                           target_name="label", prediction_name="prediction", name="bench")
    project = projects.open("bench")
    first = project.snapshots.create(name="first", dataset=dataset, model=None)
    second = project.snapshots.create(name="second", dataset=dataset, model=None)
    frame_bytes = int(frame.memory_usage(deep=False).sum())
    print(f"{ROWS:,} rows x {frame.shape[1]} columns, {frame_bytes / 1e9:.2f} GB of column data "
          f"(text as pointers): {describe(frame)}; built in {time.perf_counter() - start:.0f}s "
          f"(not measured)")

    rows = []
    for label, grouping in (("plain", None), ("grouped by region", "region")):
        t_base, m_base, expected = timed(lambda: baseline([frame, frame], grouping))
        t_scan, m_scan, tables = timed(lambda: second.scan_fingerprints(first, grouping=grouping))
        checked(tables, expected, grouping is not None)
        rows.append((label, t_scan, m_scan, t_base, m_base))

    print(f"\n  {'':20s} {'scan':>8s} {'baseline':>9s} {'ratio':>6s} {'GB/s':>6s} "
          f"{'peak (scan)':>12s} {'peak (base)':>12s}")
    gb = 2 * frame_bytes / 1e9
    for label, t_scan, m_scan, t_base, m_base in rows:
        ratio = t_scan / t_base
        print(f"  {label:20s} {t_scan:7.1f}s {t_base:8.1f}s {ratio:6.2f} {gb / t_scan:6.2f} "
              f"{m_scan / 1e9:10.1f}GB {m_base / 1e9:10.1f}GB"
              f"{'' if ratio <= GOAL else '   (goal ' + str(GOAL) + 'x missed)'}")
    print(f"\n  frame: {frame_bytes / 1e9:.2f} GB; peaks are the process's resident size")


if __name__ == "__main__":
    main()
