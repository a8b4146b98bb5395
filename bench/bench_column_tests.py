"""The statistical column tests and their interpreters at scale, beside plain library calls
computing the same figures, in the same run.

A frame of ROWS rows x 24 columns: 16 numeric (8 complete: four floats, a correlated pair among
them, three integer columns and a flag column; 8 with missing values: four floats with NaN, two
`Int64` and two `Float64` columns with pd.NA; far outliers planted in most), 4 object columns
mixing text, integers, floats, None and NaN, and 4 datetime columns (naive with NaT and dates
centuries away, zone-aware, complete). Each test runs on the frame and its interpreter on the
result, as the data firewall runs them:

- IQR, MAD, z-score, median-MAD and positive-value tests, each with the univariate threshold
  interpreter; baseline: pandas `quantile`, `median`, `mean`, `std` and the masks, NumPy's
  `median`, SciPy's `norm.cdf` and `median_abs_deviation`;
- type check, dominant type (with its interpreter) and missing values (with its interpreter);
  baseline: `map(type)` with `value_counts` of every column, `isnull` with `sum`;
- date range with its interpreter; baseline: `median` and the mask of every datetime column;
- correlation, Spearman and Pearson, with the correlation interpreter; baseline: `spearmanr`
  and `pearsonr` of every pair. Also on the 8 complete numeric columns alone, where no pair is
  NaN at once;
- Mahalanobis on the four complete float columns; baseline: `MinCovDet` with its distances and
  their 97.5th percentile;
- isolation forest with the feature-anomaly interpreter; baseline: `IsolationForest` fitted and
  scored.

Reports each step's time, traced peak and resident peak added, the whole road against the whole
baseline, and the correlation ratios (goal: the road within 1.2x of the baseline, the correlation
test at least 5x faster than the per-pair calls). The figures must agree: every coefficient
equals SciPy's, every count and bound equals the baseline's. The two model steps have no seed,
so their results are checked for shape only, and their traced peak is not taken (one more fit
of each would double the run for the same library call on both sides).

Both sides take one BLAS dot product per Pearson pair (and one 2 x 2 product per Spearman pair),
and the test's value must equal SciPy's, so it takes them as SciPy does: with the process's BLAS
threads. On a busy machine those threads mostly wait for each other and their calls dominate both
sides; run with OPENBLAS_NUM_THREADS=1 there to see the tests' own work.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_column_tests.py [rows]  (default 500,000)
"""

import math
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.stats import median_abs_deviation, norm, pearsonr, spearmanr
from sklearn.covariance import MinCovDet
from sklearn.ensemble import IsolationForest

sys.path.insert(0, os.path.dirname(__file__))
from _timing import peak_memory  # noqa: E402
from bench_data_issues import resident_peak_growth  # noqa: E402

from tamrix_helmsy.engine.anomaly_detection import (  # noqa: E402
    CorrelationInterpreter, CorrelationTest, DateRangeInterpreter, DateRangeTest,
    IsolationForestTest, MahalanobisTest, PositiveValueTest, UnivariateThresholdInterpreter,
    ZScoreTest)
from tamrix_helmsy.engine.anomaly_detection.detectors import (  # noqa: E402
    DominantTypeTest, IQRTest, MADTest, MedianMADTest, TypeCheckTest)
from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import (  # noqa: E402
    MissingValuesTest)
from tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters import (  # noqa: E402
    MissingValuesInterpreter, MultivariateFeatureAnomalyInterpreter, TypeDominanceInterpreter)

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
COMPLETE = ["f0", "f1", "f2", "f3", "i0", "i1", "i2", "flag"]
MAHALANOBIS_FEATURES = ["f0", "f1", "f2", "f3"]


def make_frame(rows, rng):
    frame = {}
    base = rng.normal(size=rows)
    frame["f0"] = base * 10 + 100
    frame["f1"] = frame["f0"] * 2 + rng.normal(size=rows)  # correlated with f0
    frame["f2"] = rng.exponential(3.0, rows)
    frame["f3"] = rng.normal(size=rows)
    frame["i0"] = rng.integers(0, 100, rows)
    frame["i1"] = rng.integers(-5, 5, rows)
    frame["i2"] = rng.poisson(4, rows)
    frame["flag"] = rng.random(rows) < 0.3
    for k in range(4):
        values = rng.normal(size=rows) * (k + 1)
        values[rng.random(rows) < 0.02] = np.nan
        frame[f"g{k}"] = values
    for k in range(2):
        values = pd.array(rng.integers(0, 1000, rows), dtype="Int64")
        values[rng.random(rows) < 0.03] = pd.NA
        frame[f"n{k}"] = values
        floats = pd.array(rng.normal(size=rows), dtype="Float64")
        floats[rng.random(rows) < 0.03] = pd.NA
        frame[f"m{k}"] = floats
    for name in ["f0", "f2", "f3", "i0", "g0", "g1", "g2", "g3", "n0", "m0"]:
        far = rng.choice(rows, max(rows // 2000, 1), replace=False)
        column = frame[name]
        column[far] = column[far] * 0 + (1e6 if name != "f3" else -1e6)
    pool = np.array(["red", "green", 7, 2.5, None, np.nan, "blue", 11], dtype=object)
    for k in range(4):
        frame[f"o{k}"] = rng.choice(pool[: 5 + k], rows)
    start = pd.Timestamp("2015-01-01")
    for k in range(2):
        dates = start + pd.to_timedelta(rng.integers(0, 3000, rows), unit="D")
        dates = pd.Series(dates)
        dates[rng.random(rows) < 0.01] = pd.NaT
        dates[rng.choice(rows, 20, replace=False)] = pd.Timestamp("1700-03-01")
        dates[rng.choice(rows, 20, replace=False)] = pd.Timestamp("2250-07-01")
        frame[f"d{k}"] = dates.to_numpy()
    frame["d2"] = (start + pd.to_timedelta(rng.integers(0, 2000, rows), unit="h")).tz_localize("UTC")
    frame["d3"] = start + pd.to_timedelta(rng.integers(0, 500, rows), unit="D")
    out = pd.DataFrame(frame)
    assert out.shape[1] == 24
    return out


def numeric(frame):
    return [c for c in frame.columns if pd.api.types.is_numeric_dtype(frame[c])]


# --- the road: each test, then its interpreter

def univariate(test):
    def run(frame):
        results = test.run_test(frame)
        return results, UnivariateThresholdInterpreter(frame).interpret(results)
    return run


def road_types(frame):
    checks = TypeCheckTest().run_test(frame)
    dominant = DominantTypeTest().run_test(frame)
    return checks, dominant, TypeDominanceInterpreter(frame).interpret(dominant)


def road_missing(frame):
    results = MissingValuesTest().run_test(frame)
    return results, MissingValuesInterpreter(frame).interpret(results)


def road_dates(frame):
    results = DateRangeTest().run_test(frame)
    return results, DateRangeInterpreter().interpret(results)


def correlation(method):
    def run(frame):
        results = CorrelationTest(method=method).run_test(frame)
        return results, CorrelationInterpreter().interpret(results)
    return run


def road_mahalanobis(frame):
    return MahalanobisTest(frame, MAHALANOBIS_FEATURES).run_test()


def road_forest(frame):
    results = IsolationForestTest().run_test(frame)
    return results, MultivariateFeatureAnomalyInterpreter(frame).interpret(results)


# --- the baseline: the same figures from plain library calls

def base_iqr(frame):
    out = {}
    for c in numeric(frame):
        s = frame[c].astype(float) if frame[c].dtype == bool else frame[c]
        q1, q3 = s.quantile(0.25), s.quantile(0.75)
        lower, upper = q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1)
        out[c] = (lower, upper, int(((frame[c] < lower) | (frame[c] > upper)).sum()))
    return out


def base_mad(frame):
    out = {}
    for c in numeric(frame):
        median = frame[c].median()
        mad = np.median(np.abs(frame[c] - median))
        out[c] = (mad, int(((frame[c] < median - 3 * mad) | (frame[c] > median + 3 * mad)).sum()))
    return out


def base_zscore(frame):
    out = {}
    for c in numeric(frame):
        mean, std = frame[c].mean(), frame[c].std()
        z = np.abs((frame[c] - mean) / std)
        p = 2 * (1 - norm.cdf(z))
        out[c] = (mean, std, p, int((z > 3).sum()))
    return out


def base_median_mad(frame):
    return {c: (frame[c].median(), median_abs_deviation(
        frame[c].to_numpy(dtype=float, na_value=np.nan), scale="normal")) for c in numeric(frame)}


def base_positive(frame):
    return {c: (frame[c] > 0).sum() / len(frame) for c in numeric(frame)}


def base_types(frame):
    return {c: frame[c].dropna().map(type).value_counts() for c in frame.columns}


def base_missing(frame):
    return {c: frame[c].isnull().sum() for c in frame.columns}


def base_dates(frame):
    out = {}
    for c in frame.columns:
        if pd.api.types.is_datetime64_any_dtype(frame[c]):
            median = frame[c].median()
            span = pd.Timedelta(days=10950)
            out[c] = (median, int(((frame[c] < median - span) | (frame[c] > median + span)).sum()))
    return out


def base_pairs(function, columns):
    def run(frame):
        return [function(frame[a], frame[b])[0]
                for i, a in enumerate(columns) for b in columns[i + 1:]]
    return run


def base_mahalanobis(frame):
    x = frame[MAHALANOBIS_FEATURES].values
    distances = MinCovDet().fit(x).mahalanobis(x)
    return int((distances > np.percentile(distances, 97.5)).sum())


def base_forest(frame):
    x = frame[numeric(frame)].to_numpy(dtype=float, na_value=np.nan)
    return IsolationForest().fit(x).decision_function(x)


# --- agreement of both sides

def same_value(a, b):
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == b


def check_outliers(key, position):
    """The outlier count and one figure of every column agree with the baseline's."""
    def check(road, base):
        for column, figures in base.items():
            assert road[0][column]["outlier_count"] == figures[-1], column
            assert same_value(road[0][column][key], figures[position]), column
    return check


def check_figure(result, key, position=None):
    """One figure of every column agrees with the baseline's."""
    def check(road, base):
        for column, figures in base.items():
            expected = figures if position is None else figures[position]
            assert same_value(road[result][column][key], expected), column
    return check


def check_types(road, base):
    for column, counts in base.items():
        record = road[1][column]
        assert record["dominant_type"] == counts.idxmax().__name__, column
        assert record["dominant_type_count"] == counts.max(), column


def check_correlation(road, expected):
    values = [e["correlation_value"] for e in road[0]["correlations"]]
    assert len(values) == len(expected)
    for value, figure in zip(values, expected):
        assert type(value) is type(figure) and same_value(value, figure), (value, figure)


def check_mahalanobis(road, base):
    # No seed on either side: the counts agree up to the estimate's own spread.
    assert abs(road["mahalanobis"]["outlier_count"] - base) <= ROWS // 100


def check_forest(road, base):
    assert len(road[0]["anomaly_scores"]) == len(base)


def measure(fn, frame, traced=True):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        box = {}
        resident = resident_peak_growth(lambda: box.setdefault("out", fn(frame)))
        seconds = time.perf_counter() - start
        peak = peak_memory(lambda: fn(frame)) if traced else float("nan")
    return box["out"], seconds, peak, resident


def main():
    rng = np.random.default_rng(17)
    start = time.perf_counter()
    frame = make_frame(ROWS, rng)
    nums = numeric(frame)
    print(f"frame: {ROWS} rows x {frame.shape[1]} columns ({len(nums)} numeric) built in "
          f"{time.perf_counter() - start:.1f} s")
    steps = [
        ("iqr", univariate(IQRTest()), base_iqr, check_outliers("lower_bound", 0), True),
        ("mad", univariate(MADTest()), base_mad, check_outliers("mad", 0), True),
        ("z-score", univariate(ZScoreTest()), base_zscore, check_outliers("std", 1), True),
        ("median-mad", univariate(MedianMADTest()), base_median_mad, check_figure(0, "mad", 1),
         True),
        ("positive", univariate(PositiveValueTest()), base_positive,
         check_figure(0, "percentage_positive"), True),
        ("types", road_types, base_types, check_types, True),
        ("missing", road_missing, base_missing, check_figure(0, "missing_count"), True),
        ("date range", road_dates, base_dates, check_outliers("median_date", 0), True),
        ("spearman", correlation("spearman"), base_pairs(spearmanr, nums), check_correlation,
         True),
        ("pearson", correlation("pearson"), base_pairs(pearsonr, nums), check_correlation, True),
        ("mahalanobis", road_mahalanobis, base_mahalanobis, check_mahalanobis, False),
        ("isolation forest", road_forest, base_forest, check_forest, False),
    ]
    totals = [0.0, 0.0]
    print(f"{'step':18} {'road s':>8} {'base s':>8} {'ratio':>6}  {'traced MB road/base':>20}  "
          f"{'resident MB road/base':>22}")
    for name, road, base, check, traced in steps:
        road_out, road_s, road_peak, road_rss = measure(road, frame, traced)
        base_out, base_s, base_peak, base_rss = measure(base, frame, traced)
        check(road_out, base_out)
        totals[0] += road_s
        totals[1] += base_s
        print(f"{name:18} {road_s:8.2f} {base_s:8.2f} {road_s / base_s:6.2f}  "
              f"{road_peak / 1e6:9.0f} / {base_peak / 1e6:8.0f}  "
              f"{road_rss / 1e6:10.0f} / {base_rss / 1e6:9.0f}", flush=True)
    print(f"whole road {totals[0]:.1f} s, baseline {totals[1]:.1f} s: "
          f"road/baseline {totals[0] / totals[1]:.2f}x (goal at most 1.2x)")

    complete = frame[COMPLETE]
    for method, function in (("spearman", spearmanr), ("pearson", pearsonr)):
        road = lambda f, m=method: CorrelationTest(method=m).run_test(f)  # noqa: E731
        road_out, road_s, road_peak, road_rss = measure(lambda f: (road(f),), complete)
        base_out, base_s, base_peak, base_rss = measure(base_pairs(function, COMPLETE), complete)
        check_correlation(road_out, base_out)
        print(f"correlation {method} on the {len(COMPLETE)} complete columns "
              f"({len(base_out)} pairs): test {road_s:.2f} s, per-pair calls {base_s:.2f} s, "
              f"{base_s / road_s:.1f}x faster (goal at least 5x); traced peak "
              f"{road_peak / 1e6:.0f} / {base_peak / 1e6:.0f} MB, resident peak added "
              f"{road_rss / 1e6:.0f} / {base_rss / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
