"""The mixed-data-type checks and the individual fairness metric against plain baselines.

- Text checks on a 1,000,000-row column of short texts (letters, digits, a few separators,
  accented letters, gaps), as object text with None, as pandas `string` and as `category`: `different_separators_count`, `check_utf_8_encoding`
  and `check_mixed_capitalisation` beside the same answers computed with pandas' string
  methods (`str.findall` of the separator pattern, per-row sets, counts; `str.encode`;
  `str.isupper`/`str.islower`). Results are checked equal.
- `individual_fairness` on 20,000 rows of 8 numeric features beside scikit-learn and NumPy
  doing the same (scaler, ball-tree search, `pred[lists].mean(axis=1)`); equal values checked.

Reports the best time of several rounds and the peak of traced allocations of one more round.

    .venv/bin/python bench/bench_mixed_datatypes.py [rows]
"""

import sys

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import tamrix_helmsy.core.metrics.mixed_datatypes.metrics as mixed
from tamrix_helmsy.core.metrics.bias import individual_fairness

from _timing import best_time, peak_memory

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = 3


def text_column(rows):
    rng = np.random.default_rng(7)
    words = np.array(["alpha", "Beta", "GAMMA", "delta-9", "eps_on", "zeta 2", "café", "n°5",
                      "x/y", "Q1"], dtype=object)
    values = rng.choice(words, rows) + rng.integers(0, 10_000, rows).astype(str).astype(object)
    values[rng.random(rows) < 0.02] = None
    return pd.Series(values, dtype=object)


def separators_baseline(column):
    found = column.str.findall("[^a-zA-Z0-9]").dropna().map(set)
    counts = found.explode().value_counts()
    return int((counts / len(column) > 0.05).sum())


def utf8_baseline(column):
    if column.isna().any():
        return 0
    try:
        column.str.encode("utf-8")
    except UnicodeEncodeError:
        return 0
    return 1


def capitalisation_baseline(column):
    upper = column.str.isupper().dropna().all()
    lower = column.str.islower().dropna().all()
    return 0 if upper or lower else 1


def fairness_baseline(data, pred):
    scaled = StandardScaler().fit_transform(data)
    lists = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(
        scaled, return_distance=False)
    return 1.0 - float(np.mean(np.abs(pred - pred[lists].mean(axis=1))))


def compare(title, pairs):
    print(f"\n{title}")
    print(f"  {'':38s} {'best time':>10s} {'speed-up':>9s} {'peak traced':>12s} "
          f"{'x baseline':>10s}")
    for name, ours, baseline in pairs:
        assert ours() == pytest_approx(baseline()), name
        rows = [(f"{name} (baseline)", baseline), (name, ours)]
        measured = [(label, best_time(fn, ROUNDS), peak_memory(fn)) for label, fn in rows]
        base_time, base_peak = measured[0][1], measured[0][2]
        for label, seconds, peak in measured:
            print(f"  {label:38s} {seconds * 1000:8.1f}ms {base_time / seconds:8.1f}x "
                  f"{peak / 2**20:10.1f}MB {peak / max(base_peak, 1):9.3f}x")


def pytest_approx(value):
    return round(value, 12) if isinstance(value, float) else value


def main():
    column = text_column(ROWS)
    print(f"{ROWS:,} text rows")
    # The same texts as users load them: object with None, pandas `string` with <NA>, and
    # `category` with missing values.
    for kind in ("object", "string", "category"):
        kept = column if kind == "object" else column.astype(kind)
        compare(f"text checks ({kind})", [
            ("different_separators_count",
             lambda: mixed.different_separators_count(kept).value,
             lambda: separators_baseline(kept)),
            ("check_utf_8_encoding", lambda: mixed.check_utf_8_encoding(kept).value,
             lambda: utf8_baseline(kept)),
            ("check_mixed_capitalisation",
             lambda: mixed.check_mixed_capitalisation(kept).value,
             lambda: capitalisation_baseline(kept)),
        ])
    rng = np.random.default_rng(3)
    rows = 20_000
    data = rng.normal(size=(rows, 8))
    pred = (rng.random(rows) < 0.4).astype(int)
    print(f"\n{rows:,} rows x 8 features")
    compare("individual fairness", [
        ("individual_fairness",
         lambda: round(individual_fairness(data=data, pred=pred).value, 12),
         lambda: round(fairness_baseline(data, pred), 12)),
    ])


if __name__ == "__main__":
    main()
