"""The results of the drift, leakage, correlation and data-quality computations on the
benchmarks' frames (NumPy columns: floats with NaN, integers, text), in a form that compares bit
for bit: every float as its hexadecimal text.

The frames are copies of bench/bench_drift.py's and bench/bench_data_quality_scans.py's
generators, smaller, kept here so that a benchmark can change without moving the reference.

`results()` makes them with the installed module, each scan's tables cut short (see `tables`).
Run as a script it writes them to `clean_frames_reference.json` beside it. The stored reference
was written by the library before columns were read through the column reader; write it again
only to add a result, from a build whose results are known right, never to make a failing test
pass.

    python tests/core/snapshots/_clean_frames.py
"""

import json
import logging
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

REFERENCE = Path(__file__).with_name("clean_frames_reference.json")
LABELS = np.array(["north", "south", "east", "west", "centre", "islands"], dtype=object)
WORDS = np.array([f"word{i}" for i in range(12)], dtype=object)


def exact(value):
    """A value as comparable text: floats by their bits, containers item by item."""
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return "nan" if math.isnan(value) else value.hex()
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, dict):
        return {str(k): exact(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [exact(v) for v in value]
    if hasattr(value, "value") and hasattr(value, "name"):  # DriftMeasure, Measure
        return [value.name, exact(value.value)]
    if value is None or isinstance(value, (bool, int, str)):
        return value
    return repr(value)


def drift_frame(rows, columns, seed, shifted):
    """bench/bench_drift.py's frame: normal floats with 1% missing, whole-number ages, skewed
    incomes, text labels and small integer codes, a third of them shifted."""
    rng = np.random.default_rng(seed)
    data, categorical, continuous = {}, [], []
    for i in range(columns):
        shift = shifted and i % 3 == 0
        name = f"f{i:03d}"
        kind = i % 10
        if kind < 6:
            values = rng.normal(loc=0.3 if shift else 0.0, size=rows)
            values[rng.random(rows) < 0.01] = np.nan
            continuous.append(name)
        elif kind == 6:
            values = rng.integers(18, 90 + (10 if shift else 0), rows)
            continuous.append(name)
        elif kind == 7:
            values = rng.lognormal(mean=10.5 + (0.2 if shift else 0.0), size=rows)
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
    frame["label"] = (rng.random(rows) < 1 / (1 + np.exp(-logits))).astype(np.int64)
    return frame, categorical, continuous


def quality_frame(rows, rng, comparison):
    """bench/bench_data_quality_scans.py's frame: floats with zeros, NaN and outliers, integers,
    text words (two dropped and two new in the comparison), planted duplicate rows."""
    frame = {}
    for k in range(18):
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.05 * (k % 4)] = 0.0
        values[rng.random(rows) < 0.01 * (k % 3)] = np.nan
        if k % 2 == 0:
            values[rng.choice(rows, 20, replace=False)] = 50.0
        frame[f"f{k}"] = values
    for k in range(5):
        frame[f"i{k}"] = rng.integers(0, 50, rows)
    for k in range(6):
        frame[f"c{k}"] = WORDS[rng.integers(2, 12, rows) if comparison
                               else rng.integers(0, 10, rows)]
    frame["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(frame)
    if not comparison:
        planted = max(rows // 1000, 3)
        source = rng.choice(rows, planted, replace=False)
        target = rng.choice(np.setdiff1d(np.arange(rows), source), planted, replace=False)
        frame.iloc[target] = frame.iloc[source].to_numpy()
        for name in [f"i{k}" for k in range(5)] + ["y"]:
            frame[name] = frame[name].astype("int64")
        for name in [f"f{k}" for k in range(18)]:
            frame[name] = frame[name].astype("float64")
    return frame


def tables(result):
    """A scan's three tables, short: each issue as [name, feature, value, measure value], the
    thresholds each name was tested against, the issues tested and found by name."""
    segments, issues, aggregates = result
    if issues.empty:  # the library once gave an empty table without columns
        issues = pd.DataFrame(columns=["name", "feature", "value", "measure_value", "threshold"])
    rows = sorted((exact([row["name"], row["feature"], row["value"], row["measure_value"]])
                   for _, row in issues.iterrows()), key=json.dumps)
    thresholds = {}
    for name, threshold in zip(issues["name"], issues["threshold"]):
        found = thresholds.setdefault(str(name), [])
        if exact(threshold) not in found:
            found.append(exact(threshold))
    counts = {}
    for name, tested, found in zip(aggregates["name"], aggregates["total_issues_tested"],
                                   aggregates["issues_found"]):
        total = counts.setdefault(str(name), [0, 0])
        total[0] += int(tested)
        total[1] += int(found)
    return {"issues": rows, "thresholds": thresholds, "counts": counts,
            "segments": len(segments)}


def results():
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
    from tamrix_helmsy.core.measures import (CONCEPT_DRIFT_MEASURES, CORRELATION_MEASURES,
                                             DRIFT_MEASURES)
    from tamrix_helmsy.core.snapshots.snapshot_scans import (concept_drift_metrics_scan,
                                                             drift_metrics_scan, leakage_scans)

    log = logging.getLogger("clean frames")
    project = projects.open("clean frames")
    out = {}

    base, categorical, continuous = drift_frame(1500, 20, 1, False)
    shifted, _, _ = drift_frame(1500, 20, 2, True)

    def simple(frame, name, **kwargs):
        return SimpleDatasetBuilder.dataset(frame, label="label", name=name,
                                            register_creation=False, **kwargs)

    kinds = dict(cat_col=categorical, cont_col=continuous)
    snapshot = project.snapshots.create(name="drift", dataset=simple(base, "base", **kinds),
                                        comparison_dataset=simple(shifted, "shifted", **kinds),
                                        model=None)
    names = sorted(snapshot.dataset.feature_names)
    out["drift"] = exact(drift_metrics_scan.calculate_drift_measures(
        snapshot, names, list(DRIFT_MEASURES), log))
    out["target drift"] = exact(drift_metrics_scan.calculate_target_drift_measures(
        snapshot, list(DRIFT_MEASURES), log))
    out["concept drift"] = exact(concept_drift_metrics_scan.calculate_concept_drift_measures(
        snapshot, list(CONCEPT_DRIFT_MEASURES), log))
    measures = tuple(CORRELATION_MEASURES[i] for i in (0, 2, 4, 3))
    out["leakage"] = exact(leakage_scans.calculate_feature_target_correlation_measures(
        snapshot, measures, is_target_binary=True))
    out["leakage scan"] = tables(snapshot.scan_target_leakage(leakage_threshold=0.05))
    columns = {name: base[name] for name in ("f000", "f001", "f007", "f008", "f009", "label")}
    pairs = {"pearsons": ("f000", "f001"), "spearmans": ("f007", "f001"),
             "cramersv": ("f008", "f009"), "pointbiserial": ("label", "f007"),
             "rankbiserial": ("f008", "f007"), "epsilonSquare": ("f009", "f007")}
    out["measures"] = {m.__name__: exact(m(*(columns[c] for c in pairs[m.__name__])))
                       for m in CORRELATION_MEASURES if m.__name__ in pairs}

    rng = np.random.default_rng(7)
    quality = quality_frame(3000, rng, False)
    changed = quality_frame(3000, rng, True)
    quality_kinds = dict(cat_col=[f"c{k}" for k in range(6)],
                         cont_col=[f"f{k}" for k in range(18)] + [f"i{k}" for k in range(5)])

    def by_y(frame, name):
        return SimpleDatasetBuilder.dataset(frame, label="y", name=name, register_creation=False,
                                            **quality_kinds)

    solo = project.snapshots.create(name="solo", dataset=by_y(quality, "quality"), model=None)
    both = project.snapshots.create(name="both", dataset=by_y(quality, "quality"),
                                    comparison_dataset=by_y(changed, "changed"), model=None)
    out["duplicate rows"] = tables(solo.scan_duplicate_rows())
    out["outliers"] = tables(solo.scan_outliers())
    out["sparsity"] = tables(solo.scan_sparsity(threshold=0.1))
    out["missing data"] = tables(solo.scan_missing_data(threshold=0.01))
    out["unknown categories"] = tables(both.unknown_missing_categories_scan())
    out["data issues solo"] = tables(solo.scan_data_issues())
    out["data issues pair"] = tables(both.scan_data_issues())
    out["fingerprints"] = tables(both.scan_fingerprints(solo))
    return out


if __name__ == "__main__":
    os.environ.setdefault("TAMRIX_HELMSY_DSN", f"sqlite:///{tempfile.mkdtemp()}/reference.db")
    import warnings

    warnings.simplefilter("ignore")
    found = results()
    lines = ",\n".join(f"{json.dumps(key)}: {json.dumps(found[key], sort_keys=True)}"
                        for key in sorted(found))
    REFERENCE.write_text("{\n" + lines + "\n}\n")
    sys.stdout.write(f"wrote {REFERENCE}\n")
