"""Frame fingerprint: the native kernel against a straightforward pandas implementation of the
same row rule, in the same run, on a mixed frame (default 1,000,000 rows x 26 columns: floats,
integers, text, booleans, and the nullable `Int64`, `Float64`, `boolean`, `string`, `category`
and object text columns with missing values).

    .venv/bin/python bench/bench_hash_pandas_df.py [rows]
"""

import hashlib
import sys
import time

import numpy as np
import pandas as pd

from tamrix_helmsy.core.datasets.utils import hash_pandas_df

from _frames import NULLABLE, describe, mixed

MASK = (1 << 128) - 1


def baseline(df):
    """Row texts of str() values joined by "|", MD5 per row, sum modulo 2^128."""
    if len(df) == 0:
        return 0

    def row_hash(row):
        text = "|".join(str(v) for v in row.to_list())
        return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)

    return int(df.apply(row_hash, axis=1).sum()) & MASK


def mixed_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    columns = {}
    for i in range(8):
        columns[f"f{i}"] = rng.standard_normal(rows) * 10.0 ** rng.integers(-3, 6)
    for i in range(6):
        columns[f"i{i}"] = rng.integers(-10**9, 10**9, rows)
    for i in range(4):
        words = np.array([f"city_{k}" for k in range(500)] + ["New York", "São Paulo"], dtype=object)
        columns[f"s{i}"] = words[rng.integers(0, len(words), rows)]
    columns["b0"] = rng.integers(0, 2, rows) == 1
    columns["f_nan"] = np.where(rng.random(rows) < 0.1, np.nan, rng.random(rows))
    # The nullable kinds and object text with None and NaN, 5% missing each.
    kinds = dict(zip([f"n{i}" for i in range(6)], NULLABLE + ("object",)))
    for name in kinds:
        columns[name] = rng.integers(0, 40, rows)
    columns["n1"] = rng.standard_normal(rows) * 100.0  # Float64 holds fractions
    return mixed(pd.DataFrame(columns), kinds, seed=seed)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    df = mixed_frame(rows)
    print(f"frame: {rows} rows x {df.shape[1]} columns ({describe(df)})")

    start = time.perf_counter()
    fast = hash_pandas_df(df)
    t_fast = time.perf_counter() - start

    start = time.perf_counter()
    slow = baseline(df)
    t_slow = time.perf_counter() - start

    assert fast == slow, "fingerprints differ"
    print(f"pandas baseline: {t_slow:8.2f} s")
    print(f"hash_pandas_df : {t_fast:8.2f} s")
    print(f"speed-up       : {t_slow / t_fast:8.1f}x  (fingerprint {fast:032x})")


if __name__ == "__main__":
    main()
