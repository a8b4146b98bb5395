"""The embeddings road, from two frames of item vectors to the drift scan's three tables, beside
a plain NumPy computation of the same two metric values in the same run.

The road: `PandasEmbeddingsDataset` for a base frame and a shifted comparison frame (items x
float dimensions, the item ids a pandas `string` column), an embeddings snapshot of a project, and `scan_drift_metrics` with both
encoding metrics and per-metric thresholds. The baseline takes `to_numpy` of both frames' vector
columns, then their column means, minima and maxima, and the mean drift and the box overlap
(from sums of logarithms, as the library does). Results must agree; time, traced peak memory
and the ratios are printed.

    .venv/bin/python bench/bench_embeddings_scan.py [items] [dimensions]
"""

import os
import sys
import tempfile

ITEMS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
DIMENSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 384
ROUNDS = 2

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _timing import best_time, peak_memory  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.pandas import PandasEmbeddingsDataset  # noqa: E402

THRESHOLDS = {"encoding_drift": (0.0, 0.01), "hypercube_iou": (0.5, 1.0)}


def frame(shift, seed):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((ITEMS, DIMENSIONS)) + shift
    df = pd.DataFrame(values, columns=[f"dim_{k}" for k in range(DIMENSIONS)])
    # Item ids as users hold them: pandas text, not row numbers.
    df.insert(0, "item_id", pd.array(np.char.add("item_", np.arange(ITEMS).astype(str)),
                                      dtype="string"))
    return df


def library_road(project, base, comparison):
    snapshot = project.embeddings_snapshots.create(
        name="vectors", dataset=PandasEmbeddingsDataset(base, "base"),
        comparison_dataset=PandasEmbeddingsDataset(comparison, "comparison"))
    segments, issues, aggregates = snapshot.scan_drift_metrics(
        metric_thresholds=THRESHOLDS, ignore_upper_threshold=False)
    values = {a["name"].rsplit("_", 2)[0]: a for _, a in aggregates.iterrows()}
    return sorted(issues["name"]), issues["metric_value"].tolist(), len(values)


def baseline(base, comparison):
    b = base.iloc[:, 1:].to_numpy()
    c = comparison.iloc[:, 1:].to_numpy()
    drift = float(np.mean(np.abs(b.mean(axis=0) - c.mean(axis=0))))
    b_min, b_max, c_min, c_max = b.min(axis=0), b.max(axis=0), c.min(axis=0), c.max(axis=0)
    joint = np.maximum(b_max, c_max) - np.minimum(b_min, c_min)
    overlap = np.clip(np.minimum(b_max, c_max) - np.maximum(b_min, c_min), 0, None)
    keep = joint > 0
    iou = 0.0 if (overlap[keep] == 0).any() else float(
        np.exp(np.log(overlap[keep]).sum() - np.log(joint[keep]).sum()))
    return drift, iou


def main():
    base, comparison = frame(0.0, 1), frame(0.05, 2)
    project = projects.open("embeddings bench")
    names, found, _ = library_road(project, base, comparison)
    drift, iou = baseline(base, comparison)
    assert names == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"], names
    assert np.allclose(sorted(found), sorted([drift, iou]), rtol=1e-9, atol=0), (found, drift, iou)

    road_time = best_time(lambda: library_road(project, base, comparison), ROUNDS)
    base_time = best_time(lambda: baseline(base, comparison), ROUNDS)
    road_peak = peak_memory(lambda: library_road(project, base, comparison))
    base_peak = peak_memory(lambda: baseline(base, comparison))
    print(f"embeddings road, {ITEMS:,} items x {DIMENSIONS} dimensions, two frames")
    print(f"  values: encoding_drift {drift:.6g}, hypercube_iou {iou:.6g}")
    print(f"  library : {road_time:8.3f} s   peak {road_peak / 2**20:9.1f} MiB")
    print(f"  NumPy   : {base_time:8.3f} s   peak {base_peak / 2**20:9.1f} MiB")
    print(f"  ratio   : {road_time / base_time:8.2f}x time, "
          f"{road_peak / max(base_peak, 1):.2f}x peak; load average {os.getloadavg()}")


if __name__ == "__main__":
    main()
