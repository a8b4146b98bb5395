"""The README's road at scale, each step beside a plain pandas/NumPy/scikit-learn baseline.

Two frames, each in a process of its own so that peak resident sizes do not mix:

- 1,000,000 rows x 100 columns: 80 numeric (floats with nulls and zeros, integer codes),
  15 low-cardinality text columns, a date, a record id and a second record id, the 0/1 label
  and stored predictions;
- 10,000,000 rows x 30 columns: 27 numeric, one text column, the label and the predictions.

Steps of the road and their baselines (same work, plain libraries, same run):

| step | road | baseline |
|---|---|---|
| build | `SimpleDatasetBuilder.dataset(...)` | `nunique` per column, `train_test_split` of the rows, one copy of the frame |
| open | `projects.open` | (none) |
| snapshot | `project.snapshots.create(...)` with a default model (summary histograms stored) | `convert_dtypes` and `numpy.histogram` per summarised column |
| missing data | `snapshot.scan_missing_data()` | `isna() | eq(0)` mean per column |
| accuracy | `snapshot.scan_accuracy_metrics()` | scikit-learn `accuracy_score` and `recall_score` on the validation split |

For every step: time, the ratio road / baseline, and the peak resident size reached during the
step (sampled every 5 ms), beside the frame's own size. The stored summary histograms are
checked against `numpy.histogram` counts: every numeric column holds the same number of values.

    .venv/bin/python bench/bench_library_road.py            # both frames
    .venv/bin/python bench/bench_library_road.py 1000000 100  # one frame: rows columns
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

GOALS = {"build": 2.0, "snapshot": 2.0, "missing data": 1.0, "accuracy": 1.0}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakSampler:
    """The highest resident size seen while a step runs."""

    def __init__(self):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes())
            time.sleep(0.005)

    def __enter__(self):
        self.peak = rss_bytes()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())


def timed(fn):
    with PeakSampler() as sampler:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    return elapsed, sampler.peak, result


def make_frame(rows, columns):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(11)
    data = {}
    if columns >= 100:
        numeric, texts, extra = 80, 15, ["day", "record", "ref"]
    else:
        numeric, texts, extra = columns - 3, 1, []
    for i in range(numeric):
        if i % 5 == 4:
            data[f"n{i:02d}"] = rng.integers(0, 40, rows)
            continue
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.02 * (i % 3)] = np.nan
        values[rng.random(rows) < 0.01] = 0.0
        data[f"n{i:02d}"] = values
    words = np.array(["red", "green", "blue", "amber", "grey", "teal"], dtype=object)
    for i in range(texts):
        data[f"t{i:02d}"] = words[rng.integers(0, 3 + i % 4, rows)]
    if "day" in extra:
        data["day"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, rows),
                                                                   unit="D")
        data["record"] = np.arange(rows)
        data["ref"] = rng.permutation(rows)
    label = rng.integers(0, 2, rows)
    data["label"] = label
    data["pred"] = np.where(rng.random(rows) < 0.2, 1 - label, label)
    return pd.DataFrame(data), extra


def run_one(rows, columns):
    folder = tempfile.TemporaryDirectory()
    os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{folder.name}/bench.db"
    import numpy as np
    import pandas as pd
    from sklearn.metrics import accuracy_score, recall_score
    from sklearn.model_selection import train_test_split

    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
    from tamrix_helmsy.core.db.models import ChartSubmission, get_session
    from tamrix_helmsy.core.models import DefaultRandomForestClassifier

    frame, extra = make_frame(rows, columns)
    frame_bytes = int(frame.memory_usage(deep=True).sum())
    ids = [c for c in extra if c != "day"]
    dates = [c for c in extra if c == "day"]
    # One small road first: modules are imported and the database made outside the steps.
    small, _ = make_frame(1000, columns)
    warm = SimpleDatasetBuilder.dataset(small, label="label", prediction="pred",
                                        id_col=ids or None, date_col=dates or None, name="warm up")
    warm_snapshot = projects.open("warm up").snapshots.create(
        name="warm up", dataset=warm, model=DefaultRandomForestClassifier())
    warm_snapshot.scan_missing_data(threshold=0.5)
    warm_snapshot.scan_accuracy_metrics()
    steps = {}

    def build():
        return SimpleDatasetBuilder.dataset(frame, label="label", prediction="pred",
                                            id_col=ids or None, date_col=dates or None,
                                            name=f"road {rows}x{columns}")

    def build_baseline():
        frame.nunique()
        train_test_split(np.arange(len(frame)), test_size=0.2, random_state=2)
        return frame.copy()

    steps["build"] = (timed(build), timed(build_baseline))
    dataset = steps["build"][0][2]
    steps["open"] = (timed(lambda: projects.open(f"road {rows}x{columns}")), None)
    project = steps["open"][0][2]

    summarised = [c for c in frame.columns if c not in extra]

    def snapshot():
        return project.snapshots.create(name="road", dataset=dataset,
                                        model=DefaultRandomForestClassifier())

    def snapshot_baseline():
        counts = {}
        for name in summarised:
            column = frame[name].convert_dtypes()
            if pd.api.types.is_numeric_dtype(column.dtype) and column.dtype != "boolean":
                values = column.dropna().to_numpy(dtype="float64")
                counts[name] = np.histogram(values, bins=15)[0]
            else:
                counts[name] = column.value_counts(sort=False)
        return counts

    steps["snapshot"] = (timed(snapshot), timed(snapshot_baseline))
    snap = steps["snapshot"][0][2]
    baseline_counts = steps["snapshot"][1][2]

    def missing_baseline():
        target = list(dataset.all_feature_names) + ["label"]
        return {c: float((frame[c].isna() | frame[c].eq(0)).mean()) for c in target}

    steps["missing data"] = (timed(lambda: snap.scan_missing_data(threshold=0.5)),
                             timed(missing_baseline))

    valid_target = dataset.target_validation
    valid_pred = dataset.prediction_validation

    def accuracy_baseline():
        return (accuracy_score(valid_target, valid_pred),
                recall_score(valid_target, valid_pred, pos_label=1),
                recall_score(valid_target, valid_pred, pos_label=0))

    steps["accuracy"] = (timed(snap.scan_accuracy_metrics), timed(accuracy_baseline))

    # Same results: every summarised numeric column counts its non-missing values, like the
    # baseline; the missing-data fractions equal the baseline's.
    summary = get_session().query(ChartSubmission).filter_by(
        hash=dataset.overall_checksum).one().summary
    for name in summarised:
        expected = int(np.sum(np.asarray(baseline_counts[name])))
        assert sum(summary[name][1]) == expected, name
    fractions = dict(zip(steps["missing data"][1][2], steps["missing data"][1][2].values()))
    stored = snap.get_all_scans()
    assert len(stored) == 2 and all(s.status.value == "completed" for s in stored)
    road_missing = MissingFractions.of(snap)
    for name, value in fractions.items():
        assert abs(road_missing[name] - value) < 1e-12, name

    table = {"rows": rows, "columns": columns, "frame_bytes": frame_bytes, "steps": {}}
    for step, (road, base) in steps.items():
        table["steps"][step] = {"time": road[0], "peak": road[1],
                                "baseline": None if base is None else base[0],
                                "baseline_peak": None if base is None else base[1]}
    print(json.dumps(table))


class MissingFractions:
    @staticmethod
    def of(snapshot):
        from tamrix_helmsy.core.snapshots.snapshot_scans import MissingDataScan

        return MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot)


def report(table):
    gib = 1024 ** 3
    frame = table["frame_bytes"]
    print(f"\n{table['rows']:,} rows x {table['columns']} columns "
          f"(frame {frame / gib:.2f} GiB in pandas)")
    print(f"{'step':<14}{'road s':>9}{'baseline s':>12}{'ratio':>8}{'goal':>7}"
          f"{'peak GiB':>10}{'x frame':>9}")
    ok = True
    for step, row in table["steps"].items():
        ratio = None if row["baseline"] is None else row["time"] / row["baseline"]
        goal = GOALS.get(step)
        met = goal is None or ratio <= goal
        ok &= met and row["peak"] <= 3 * frame
        base = "-" if row["baseline"] is None else f"{row['baseline']:.2f}"
        shown_ratio = "-" if ratio is None else f"{ratio:.2f}"
        shown_goal = "-" if goal is None else f"{goal:.1f}"
        print(f"{step:<14}{row['time']:>9.2f}{base:>12}{shown_ratio:>8}{shown_goal:>7}"
              f"{row['peak'] / gib:>10.2f}{row['peak'] / frame:>9.2f}" + ("" if met else "  !"))
    print("goals met" if ok else "goals NOT met")
    return ok


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        rows, columns = (int(v) for v in sys.argv[2].split("x"))
        run_one(rows, columns)
        return
    sizes = [(1_000_000, 100), (10_000_000, 30)]
    if len(sys.argv) == 3:
        sizes = [(int(sys.argv[1]), int(sys.argv[2]))]
    ok = True
    for rows, columns in sizes:
        done = subprocess.run([sys.executable, __file__, "--one", f"{rows}x{columns}"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stderr[-4000:])
            sys.exit(done.returncode)
        ok &= report(json.loads(done.stdout.strip().splitlines()[-1]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
