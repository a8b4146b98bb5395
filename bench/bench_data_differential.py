"""The data differential along a model's lineage, beside the same statistics computed plainly.

A generated script reads 50,000 rows x 20 columns (a quarter text with None, nullable integers
and floats holding pd.NA, ordered and unordered categories with missing values, floats, the
numeric target) and passes them through six pandas steps into training and validation data and a
fitted scikit-learn model. The scan is timed apart. Then `get_model_chains`,
`ChainDifferential.run_full_chain_analysis` with all seven metrics and `make_decisions` run on
the scan result.

Baseline: for every step of every chain, the statistics computed with pandas, SciPy and
scikit-learn as each metric defines them, every metric from its frames (raw moments and MI of
child and parent, then each difference computing its own statistics). Both sides must give the
same values. Goal: the analysis at most 0.5x the baseline.

    python bench/bench_data_differential.py [--rows 50000] [--rounds 1]
"""
import argparse
import math
import os
import sys
import tempfile
import textwrap
import time

import numpy as np
import pandas as pd
from scipy.stats import kurtosis, norm, skew
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

sys.path.insert(0, os.path.dirname(__file__))
from _timing import peak_memory  # noqa: E402

METRICS = ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    frame = {}
    for i in range(9):
        frame[f"f{i}"] = rng.normal(i, 1 + i, rows)
    for i in range(5):
        words = np.array(["red", "green", "blue", None], dtype=object)
        frame[f"t{i}"] = words[rng.integers(0, 4, rows)]
    for i in range(2):
        values = pd.array(rng.integers(0, 50, rows), dtype="Int64")
        values[rng.random(rows) < 0.05] = pd.NA
        frame[f"n{i}"] = values
    frame["r0"] = pd.array(rng.normal(0, 1, rows), dtype="Float64")
    frame["c0"] = pd.Categorical(rng.choice(["a", "b", None], rows), ordered=True)
    frame["c1"] = pd.Categorical(rng.choice(["x", "y", "z"], rows))
    frame["target"] = frame["f0"] * 0.7 + frame["f1"] + rng.normal(0, 1, rows)
    return pd.DataFrame(frame)


SCRIPT = textwrap.dedent("""\
    import pandas as pd
    from sklearn.linear_model import LinearRegression
    raw = pd.read_pickle(DATA)
    scaled = raw.assign(f2=raw["f2"] * 10)
    trimmed = scaled.drop(columns=["f8"])
    gaps = trimmed.assign(f3=trimmed["f3"].where(trimmed["f4"] > 0))
    kept = gaps[gaps["f5"] > -20]
    ready = kept.reset_index(drop=True)
    numeric = ready[["f0", "f1", "f2", "f4", "f5", "target"]]
    X_train = numeric.iloc[: len(numeric) * 3 // 4]
    X_valid = numeric.iloc[len(numeric) * 3 // 4:]
    y_train = ready["target"].iloc[: len(ready) * 3 // 4]
    y_valid = ready["target"].iloc[len(ready) * 3 // 4:]
    model = LinearRegression()
    model.fit(X_train.drop(columns=["target"]), y_train)
    model.score(X_valid.drop(columns=["target"]), y_valid)
""")


# The plain computation ------------------------------------------------------------------------


def numeric(df, exclude):
    cols = list(df.select_dtypes(include=[np.number]).columns)
    if exclude and exclude in cols:
        cols.remove(exclude)
    return cols


def moments(df, exclude):
    if df.empty:
        return pd.DataFrame()
    rows = []
    for col in numeric(df, exclude):
        s = df[col].dropna()
        arr = s.to_numpy(dtype="float64") if pd.api.types.is_extension_array_dtype(s) else s.to_numpy()
        if len(arr) > 1:
            rows.append((col, np.mean(arr), np.var(arr, ddof=1), skew(arr, bias=False),
                         kurtosis(arr, fisher=False, bias=False)))
        elif len(arr) == 1:
            rows.append((col, arr[0], np.nan, np.nan, np.nan))
        else:
            rows.append((col, np.nan, np.nan, np.nan, np.nan))
    return pd.DataFrame(rows, columns=["feature", "mean", "var", "skew", "kurt"]).set_index("feature")


def mi(df, label):
    if df.empty or label not in df.columns:
        return pd.Series([], dtype="float64", name="MI")
    X = df.drop(columns=[label])
    if X.empty:
        return pd.Series([], dtype="float64", name="MI")
    usable = [c for c in X.columns if pd.api.types.is_numeric_dtype(X[c])
              or pd.api.types.is_bool_dtype(X[c])]
    out = pd.Series(np.nan, index=X.columns, dtype="float64", name="MI")
    if not usable:
        return out
    values = X[usable].to_numpy(dtype="float64", na_value=np.nan)
    y = df[label]
    present = ~np.isnan(values).any(axis=1)
    if pd.api.types.is_numeric_dtype(y):
        target = y.to_numpy(dtype="float64", na_value=np.nan)
        present &= ~np.isnan(target)
        estimate = mutual_info_regression
    else:
        target = y.astype("category").cat.codes.to_numpy()
        present &= target >= 0
        estimate = mutual_info_classif
    if present.sum() < 4:
        return out
    out.loc[usable] = estimate(values[present], target[present], random_state=0)
    return out


def corr(df, exclude):
    if df.empty:
        return pd.DataFrame()
    return df[numeric(df, exclude)].corr()


def det(df, exclude):
    c = corr(df, exclude)
    return np.nan if c.empty else np.linalg.det(c.to_numpy())


def avg(child, parent, exclude):
    c, p = corr(child, exclude), corr(parent, exclude)
    if c.empty or len(c) < 2 or p.empty or len(p) < 2:
        return 0.0
    idx = c.index.union(p.index)
    d = np.abs((c.reindex(index=idx, columns=idx) - p.reindex(index=idx, columns=idx)).to_numpy())
    cells = d[~np.eye(len(idx), dtype=bool)]
    cells = cells[~np.isnan(cells)]
    return np.nan if len(cells) == 0 else np.mean(cells)


def cv(child, parent, exclude):
    if child.empty or parent.empty:
        return pd.DataFrame()
    child = child.drop(columns=[exclude]) if exclude in child.columns else child
    parent = parent.drop(columns=[exclude]) if exclude in parent.columns else parent
    rows = []
    for col in sorted(set(child.select_dtypes(include=[np.number]).columns)
                      & set(parent.select_dtypes(include=[np.number]).columns)):
        c, p = child[col].dropna(), parent[col].dropna()
        if len(c) < 2 or len(p) < 2:
            continue
        cv_c = c.std() / c.mean() if c.mean() != 0 else np.nan
        cv_p = p.std() / p.mean() if p.mean() != 0 else np.nan
        if np.isnan(cv_c) or np.isnan(cv_p) or cv_c <= 0 or cv_p <= 0:
            z = pv = diff = np.nan
            sig = 0
        else:
            diff = cv_c - cv_p
            se = np.sqrt(1 / ((len(c) - 1) * 2) + 1 / ((len(p) - 1) * 2))
            z = (np.log(cv_c) - np.log(cv_p)) / se
            pv = 2 * norm.sf(abs(z))
            sig = int(pv < 0.1)
        rows.append({"feature": col, "cv_parent": cv_p, "cv_child": cv_c, "cv_diff": diff,
                     "z_stat": z, "p_value": pv, "significant_10": sig})
    return pd.DataFrame(rows)


def target_corr(child, parent, target):
    if target not in child.columns or target not in parent.columns:
        return pd.DataFrame()
    cf = child.select_dtypes(include=[np.number]).columns.difference([target])
    pf = parent.select_dtypes(include=[np.number]).columns.difference([target])
    rows = []
    for f in cf.intersection(pf):
        c, p = child[[target, f]].dropna(), parent[[target, f]].dropna()
        if len(c) < 4 or len(p) < 4:
            continue
        rc, rp = c[target].corr(c[f]), p[target].corr(p[f])
        if abs(rc) >= 1 or abs(rp) >= 1:
            continue
        zd = 0.5 * np.log((1 + rc) / (1 - rc)) - 0.5 * np.log((1 + rp) / (1 - rp))
        z = zd / np.sqrt(1 / (len(c) - 3) + 1 / (len(p) - 3))
        rows.append({"feature": f, "child_corr": rc, "parent_corr": rp, "z_diff": zd,
                     "z_stat": z, "p_value": 2 * norm.sf(abs(z)), "n_child": len(c),
                     "n_parent": len(p)})
    return pd.DataFrame(rows).set_index("feature") if rows else pd.DataFrame()


def diff_moments(child, parent, exclude):
    cm, pm = moments(child, exclude), moments(parent, exclude)
    rows = []
    for f in cm.index.union(pm.index):
        for m in ("mean", "var", "skew", "kurt"):
            c = cm.loc[f, m] if f in cm.index else np.nan
            p = pm.loc[f, m] if f in pm.index else np.nan
            rows.append((f, m, c - p if pd.notna(c) and pd.notna(p) else np.nan))
    return pd.DataFrame(rows, columns=["feature", "moment", "diff"]).set_index(["feature", "moment"])


def diff_mi(child, parent, label):
    c, p = mi(child, label).fillna(0), mi(parent, label).fillna(0)
    feats = c.index.union(p.index)
    return (c.reindex(feats, fill_value=0) - p.reindex(feats, fill_value=0)).rename("mi_diff")


def diff_corr(child, parent, exclude):
    c, p = corr(child, exclude), corr(parent, exclude)
    idx = c.index.union(p.index)
    return c.reindex(index=idx, columns=idx) - p.reindex(index=idx, columns=idx)


def plain_step(child, parent, target):
    return {"raw_child_metrics": {"moments": moments(child, target), "mi": mi(child, target)},
            "raw_parent_metrics": {"moments": moments(parent, target), "mi": mi(parent, target)},
            "diffs": {"moments": diff_moments(child, parent, target),
                      "mi": diff_mi(child, parent, target),
                      "corr": diff_corr(child, parent, target),
                      "corr_det": abs(det(child, target) - det(parent, target)),
                      "corr_avg": avg(child, parent, target),
                      "cv": cv(child, parent, target),
                      "target_corr": target_corr(child, parent, target)}}


def plain(chains, target):
    out = {}
    for name, chain in chains.items():
        chain = [s for s in chain if not s.is_lazy]
        frames = [s.dataframe for s in chain]
        out[name] = {i: plain_step(frames[i], frames[i + 1], target)
                     for i in range(len(frames) - 1)}
    return out


# Comparison ---------------------------------------------------------------------------------


def same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        if a.empty and b.empty:
            return True
        av = a.to_numpy(dtype="float64") if a.ndim == 1 else a.select_dtypes(
            include=[np.number]).to_numpy(dtype="float64")
        bv = b.to_numpy(dtype="float64") if b.ndim == 1 else b.select_dtypes(
            include=[np.number]).to_numpy(dtype="float64")
        return av.shape == bv.shape and np.allclose(av, bv, equal_nan=True, rtol=1e-9, atol=1e-12)
    return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def check(ours, theirs):
    for name, steps in theirs.items():
        for i, step in steps.items():
            record = ours[name][i]
            for side in ("raw_child_metrics", "raw_parent_metrics"):
                for key in ("moments", "mi"):
                    assert same(record[side][key], step[side][key]), (name, i, side, key)
            for metric in METRICS:
                assert same(record["diffs"][metric], step["diffs"][metric]), (name, i, metric)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()

    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner
    from tamrix_helmsy.engine.rca.data_diff.chain_differential import ChainDifferential
    from tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic import (
        DetailedComparisonLogic,
    )
    from tamrix_helmsy.engine.rca.data_diff.helpers_differential import get_model_chains

    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "data.pkl")
        make_frame(args.rows).to_pickle(data)
        start = time.perf_counter()
        scan = DebuggerCodeScanner().scan_code(f"DATA = {data!r}\n" + SCRIPT)
        scan_time = time.perf_counter() - start
    assert scan.scan_errors is None, scan.scan_errors

    def ours():
        model, *chains = get_model_chains(scan)
        differential = ChainDifferential(*chains, model=model)
        results = differential.run_full_chain_analysis(metrics=METRICS)
        DetailedComparisonLogic(results).make_decisions()
        return differential, results

    def baseline():
        model, *chains = get_model_chains(scan)
        names = ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
                 "training_labs_chain"]
        return plain(dict(zip(names, chains)), ChainDifferential([], [], [], [], model).target_name)

    ours_time = baseline_time = float("inf")
    for _ in range(args.rounds):
        start = time.perf_counter()
        differential, results = ours()
        ours_time = min(ours_time, time.perf_counter() - start)
        start = time.perf_counter()
        reference = baseline()
        baseline_time = min(baseline_time, time.perf_counter() - start)
    check(results, reference)
    steps = sum(len(s) for s in reference.values())
    ours_peak, baseline_peak = peak_memory(ours), peak_memory(baseline)
    print(f"rows {args.rows}, comparison steps {steps}, target {differential.target_name!r}")
    print(f"scan (apart)       {scan_time:8.2f} s")
    print(f"data differential  {ours_time:8.2f} s  peak {ours_peak / 2**20:8.1f} MiB")
    print(f"plain baseline     {baseline_time:8.2f} s  peak {baseline_peak / 2**20:8.1f} MiB")
    print(f"ratio              {ours_time / baseline_time:8.2f} (goal <= 0.5), values equal")
    print(f"load average       {os.getloadavg()}")


if __name__ == "__main__":
    main()
