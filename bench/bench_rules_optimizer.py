"""The rule miner's parameter optimiser on the whole user road: a run history on disk, both
regressors fitted, a recommendation for a mixed frame that reaches the second phase, the models
saved with their digests and loaded back; beside a plain scikit-learn and pandas baseline of the
same fit and recommendation in the same run, asserting equal answers.

Run: .venv/bin/python bench/bench_rules_optimizer.py
"""

import os
import sys
import tempfile

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import cross_val_score

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, peak_memory  # noqa: E402

from tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (  # noqa: E402,E501
    RulesEngineParamOptimizer)

PARAMS = ["lam", "mu", "k", "c_r", "c_a", "max_iters"]
FEATURES = PARAMS + ["num_samples", "num_features"]
BOUNDS = {"lam": (25, 75), "mu": (15, 45), "k": (5, 15), "c_r": (0.425, 1.275),
          "c_a": (0.6, 1.7999999999999998), "max_iters": (1, 20)}


def history(rows=400, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "lam": rng.integers(25, 76, rows), "mu": rng.integers(15, 46, rows),
        "k": rng.uniform(5, 15, rows), "c_r": rng.uniform(0.4, 1.3, rows),
        "c_a": rng.uniform(0.6, 1.8, rows), "max_iters": rng.integers(1, 21, rows),
        "num_samples": rng.integers(100, 200_000, rows), "num_features": rng.integers(2, 40, rows)})
    frame["execution_time"] = (frame["max_iters"] * 0.05 + frame["num_samples"] / 20_000
                               + frame["num_features"] * 0.1)
    frame["num_expectations"] = frame["num_features"] // 2
    return frame


def mixed_frame(rows=100_000):
    rng = np.random.default_rng(1)
    return pd.DataFrame({
        "x": rng.normal(size=rows), "n": pd.array(rng.integers(0, 9, rows), dtype="Int64"),
        "t": rng.choice(["a", "b", None], rows), "c": pd.Categorical(rng.choice(["u", "v"], rows)),
        **{f"f{i}": rng.normal(size=rows) for i in range(16)}})


def baseline(data, frame):
    models = {}
    for target in ("execution_time", "num_expectations"):
        model = RandomForestRegressor(n_estimators=100, random_state=42, oob_score=True)
        cross_val_score(model, data[FEATURES], data[target], cv=5, scoring="r2")
        models[target] = model.fit(data[FEATURES], data[target])
    rows, cols = frame.shape

    def grid(row_frac, col_frac, n):
        rng = np.random.default_rng(42)
        columns = {}
        for name, (low, high) in BOUNDS.items():
            columns[name] = (rng.integers(max(1, int(np.floor(low))), int(np.ceil(high)) + 1,
                                          size=n) if name in ("lam", "mu")
                             else rng.uniform(low, high, n))
        columns["num_samples"], columns["num_features"] = row_frac * rows, col_frac * cols
        return pd.DataFrame(columns)

    def best(candidates):
        candidates = candidates.copy()
        candidates["_predicted_time"] = models["execution_time"].predict(candidates[FEATURES])
        candidates["_predicted_expectations"] = models["num_expectations"].predict(
            candidates[FEATURES])
        kept = candidates[candidates["_predicted_time"] < 3.0]
        if kept.empty:
            return None
        answer = kept.loc[kept["_predicted_time"].idxmin()].to_dict()
        answer["lam"], answer["mu"] = int(answer["lam"]), int(answer["mu"])
        return answer

    answer = best(grid(1.0, 1.0, 500))
    if answer is not None:
        return dict(answer, frac_rows=1.0, frac_columns=1.0)
    fractions = np.arange(1.0, 0.09, -0.1).round(1)
    candidates = pd.concat([grid(r, c, 20) for r in fractions for c in fractions],
                           ignore_index=True)
    answer = best(candidates)
    if answer is None:
        return {}
    return dict(answer, frac_rows=round(answer["num_samples"] / rows, 3),
                frac_columns=round(answer["num_features"] / cols, 3))


def main():
    frame = mixed_frame()
    data = history()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "history.csv")
        data.to_csv(path, index=False)
        models = os.path.join(folder, "models")
        os.mkdir(models)
        answers = {}

        def ours():
            optimizer = RulesEngineParamOptimizer(data_path=path, model_output_dir=models)
            optimizer.fit_all_models(overwrite=True)
            answers["ours"] = optimizer.recommend_parameters(frame)
            optimizer.save_models()
            optimizer.load_models()

        def plain():
            answers["plain"] = baseline(pd.read_csv(path), frame)

        ours_time, plain_time = best_time(ours, 3), best_time(plain, 3)
        ours_peak, plain_peak = peak_memory(ours), peak_memory(plain)
    assert answers["ours"] == answers["plain"], (answers["ours"], answers["plain"])
    assert answers["ours"]["frac_rows"] < 1.0, "the second phase was not reached"
    print(f"rules optimiser (fit, recommend, save, load): {ours_time:.3f} s, "
          f"peak {ours_peak / 2**20:.1f} MiB")
    print(f"plain baseline (fit, recommend):              {plain_time:.3f} s, "
          f"peak {plain_peak / 2**20:.1f} MiB")
    print(f"ratio time {ours_time / plain_time:.2f}, memory {ours_peak / plain_peak:.2f}; "
          f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
