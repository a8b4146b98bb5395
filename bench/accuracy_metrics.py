"""The accuracy family's registry entries against plain NumPy/scikit-learn, in one run.

Scores 1,000,000 predictions of a frame of 30 features (a quarter text, five nullable or
category columns and one object column with missing values, the rest floats) the way the accuracy scan does (every registry entry called by
keyword with the frame, predictions, labels and outcome labels) and the same three numbers
computed directly with scikit-learn's accuracy_score and NumPy masks, and with NumPy alone. Reports the best time of
several rounds and the peak of traced allocations for each side.

    .venv/bin/python bench/accuracy_metrics.py
"""

import time
import tracemalloc

import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score

from tamrix_helmsy.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY

from _frames import describe, mixed, user_kinds

ROWS = 1_000_000
ROUNDS = 7


def library(frame, pred, label):
    return {m.__name__: m(data=frame, pred=pred, label=label, positive_outcome_label=1,
                          negative_outcome_label=0, protected=None, privileged=None,
                          unprivileged=None).value
            for m in ACCURACY_METRICS_REGISTRY}


def baseline(frame, pred, label):
    positives, negatives = label == 1, label == 0
    correct = pred == label
    return {"accuracy": float(accuracy_score(label, pred)),
            "true_pos_rate": float(np.sum(correct & positives) / np.sum(positives)),
            "true_neg_rate": float(np.sum(correct & negatives) / np.sum(negatives))}


def numpy_only(frame, pred, label):
    positives, negatives = label == 1, label == 0
    correct = pred == label
    return {"accuracy": float(np.mean(correct)),
            "true_pos_rate": float(np.sum(correct & positives) / np.sum(positives)),
            "true_neg_rate": float(np.sum(correct & negatives) / np.sum(negatives))}


def measure(fn, *args):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    fn(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return result, best, peak


def main():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(ROWS, 30)), columns=[f"f{i}" for i in range(30)])
    frame = mixed(frame, user_kinds(list(frame.columns)))
    label = rng.integers(0, 2, ROWS)
    pred = np.where(rng.random(ROWS) < 0.8, label, 1 - label)
    frame["target"] = label

    ours, t_ours, m_ours = measure(library, frame, pred, label)
    theirs, t_theirs, m_theirs = measure(baseline, frame, pred, label)
    plain, t_plain, m_plain = measure(numpy_only, frame, pred, label)
    for name in theirs:
        assert ours[name] == theirs[name] == plain[name], (name, ours[name], theirs[name])
    print(f"rows: {ROWS:,}; frame: {describe(frame)}")
    print(f"registry entries : {t_ours * 1e3:8.2f} ms, peak {m_ours / 2**20:7.2f} MiB")
    print(f"numpy/sklearn    : {t_theirs * 1e3:8.2f} ms, peak {m_theirs / 2**20:7.2f} MiB")
    print(f"numpy only       : {t_plain * 1e3:8.2f} ms, peak {m_plain / 2**20:7.2f} MiB")
    print(f"time ratio to numpy/sklearn {t_ours / t_theirs:.3f}, to numpy only "
          f"{t_ours / t_plain:.3f}")


if __name__ == "__main__":
    main()
