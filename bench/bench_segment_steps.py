"""The bias-source steps: the native road against the per-call road, in one run.

A bias dataset of 700,000 training and 300,000 validation rows (30 numeric features, 10 of them
coded categories, a binary protected attribute and label, a planted cluster in which most
unprivileged rows are positives the model misses) is built with `BiasDatasetBuilder.datasets`; a
logistic regression is fitted beforehand. Over a data pipeline's store, a pipeline runs the five
bias-source steps in the identify order: group labels (20 k-means clusters and the levels of the
coded features), per-segment fits, ranking, profile, protected statistics.

The profile and the protected statistics then run again on the same store, best of a few
rounds, on both roads:
- native: NumPy's `mean` and the library's measures, whose per-segment counts, means and
  measures come from the kernels over the arrays of the split;
- per call: the same functions as a user's own callables (`lambda v: np.mean(v)`, measures
  wrapped), called on every segment's selected values.
Both give the same tables (checked: exactly, the correlations to 1e-12 absolute).

Reported: each step's time in the pipeline, both roads' times of the two steps and their ratio,
and the peak traced memory of each road.

    .venv/bin/python bench/bench_segment_steps.py [training rows] [rounds]
"""

import functools
import logging
import os
import sys
import tempfile
import time

from _timing import best_time, peak_memory

TRAIN = int(sys.argv[1]) if len(sys.argv) > 1 else 700_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
VALID = TRAIN * 3 // 7
CONTINUOUS, CODED = 20, 10

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import tamrix_helmsy.core.pipelines.steps as steps  # noqa: E402
from tamrix_helmsy.core.biasparams import BiasParams  # noqa: E402
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from tamrix_helmsy.core.measures import (cramersv, pearsons, pointbiserial,  # noqa: E402
                                         rankbiserial)
from tamrix_helmsy.core.models.model import Model  # noqa: E402
from tamrix_helmsy.core.pipelines.data_pipeline import DataPipeline  # noqa: E402
from tamrix_helmsy.core.pipelines.pipeline import Pipeline  # noqa: E402
from tamrix_helmsy.core.pipelines.step import Step  # noqa: E402

logging.getLogger("tamrix_helmsy").setLevel(logging.ERROR)

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)


def make_split(rows, seed):
    rng = np.random.default_rng(seed)
    cluster = rng.random(rows) < 0.05
    columns = {f"x{i:02d}": rng.normal(size=rows) for i in range(CONTINUOUS)}
    for i in range(CODED):
        columns[f"code{i}"] = rng.integers(0, 3 + i % 4, rows)
    # A cluster far from the bulk, of one level of every coded feature, which k-means keeps
    # whole.
    for name in ("x00", "x01", "x04", "x05"):
        columns[name] = np.where(cluster, rng.normal(8, 0.5, rows), columns[name])
    for i in range(CODED):
        columns[f"code{i}"] = np.where(cluster, 0, columns[f"code{i}"])
    gender = rng.integers(0, 2, rows)
    score = columns["x02"] / 3 - columns["x03"] / 4 + rng.normal(size=rows)
    clean = (score > 0).astype(np.int64)
    # In the cluster most unprivileged rows are positives whatever their score, so that the
    # model, fitted on labels without the cluster's, misses many of them.
    label = clean.copy()
    label[cluster & (gender == 0) & (rng.random(rows) < 0.7)] = 1
    columns["gender"] = gender
    return pd.DataFrame(columns), pd.DataFrame({"label": label}), cluster, clean


class Identify(Pipeline):
    TYPE = "identify bench"
    random_seed = 4


class Timed(Step):
    def __init__(self, step, times):
        self.step, self.times = step, times

    def execute(self, log, pipeline, **kwargs):
        start = time.perf_counter()
        self.step.execute(log, pipeline)
        self.times.append((type(self.step).__name__, time.perf_counter() - start))


def wrapped(measure):
    return functools.wraps(measure)(lambda x, y: measure(x, y))


PROFILE_KEYS = ("profiler_dataframe_clean", "profiler_dataframe_top5", "profiler_json",
                "profiler_json_top5")
STATS_KEYS = ("sampling_dataframe_clean", "issues_dataframe_final", "issues_summary",
              "sampling_json", "issues_json", "issues__summary_json")
CLOSE_KEYS = ("proxy_dataframe_clean", "corr_dataframe_clean")


def profile_steps(per_call):
    if per_call:
        return [steps.ProfilerStep(descriptive_metric=lambda v: np.mean(v)),
                steps.ProtectedStatsStep(
                    continuous_continuous_measure=wrapped(pearsons),
                    categorical_categorical_measure=wrapped(cramersv),
                    binary_continuous_measure=wrapped(pointbiserial),
                    categorical_continuous_measure=wrapped(rankbiserial))]
    return [steps.ProfilerStep(), steps.ProtectedStatsStep()]


def run_profiles(store, per_call):
    """Both profiling steps on a fresh pipeline over the segmented store; their times."""
    pipeline = Identify(name="profiles", steps=[], inherit_store=store)
    times = []
    for step in profile_steps(per_call):
        start = time.perf_counter()
        step.execute(logging.getLogger("bench"), pipeline)
        times.append(time.perf_counter() - start)
    return pipeline.store, times


def main():
    start = time.perf_counter()
    (xt, yt, cluster, clean), (xv, yv, _, _) = make_split(TRAIN, 1), make_split(VALID, 2)
    dataset = BiasDatasetBuilder.datasets(
        training_features=xt, training_target=yt, validation_features=xv,
        validation_target=yv, label="label", cat_col=[f"code{i}" for i in range(CODED)],
        cont_col=[f"x{i:02d}" for i in range(CONTINUOUS)], bias_params=PARAMS, name="bench")
    features = dataset.features_training.to_numpy()
    fitted = LogisticRegression(max_iter=300).fit(features[:100_000], clean[:100_000])
    model = Model(model_fitted=fitted)
    print(f"{TRAIN:,} training rows, dataset and model ready in "
          f"{time.perf_counter() - start:.1f} s")
    del features

    data = DataPipeline(dataset=dataset, bias_params=PARAMS, model=model)
    times = []
    identify = Identify(name="identify", steps=[Timed(s, times) for s in (
        steps.GetGroupLabelStep(nr_groups=20, group_def=["unsupervised", "feature_level"]),
        steps.FitSegmentStep(model), steps.RankBiasedSegmentsStep(), steps.ProfilerStep(),
        steps.ProtectedStatsStep())], inherit_store=data.store)
    identify.run()
    store = identify.store
    segments = len(store.segment_masks)
    print(f"\nIdentify order, {segments} segments (20 clusters, the rest feature levels):")
    for name, seconds in times:
        print(f"  {name:<26} {seconds * 1000:9.0f} ms")

    native_best = [float("inf")] * 2
    for _ in range(ROUNDS):
        native, t = run_profiles(store, per_call=False)
        native_best = [min(a, b) for a, b in zip(native_best, t)]
    per_call, per_call_times = run_profiles(store, per_call=True)

    for key in PROFILE_KEYS + STATS_KEYS:
        a, b = getattr(native, key), getattr(per_call, key)
        if isinstance(a, str):
            assert a == b, key
        else:
            pd.testing.assert_frame_equal(a, b, check_exact=True, obj=key)
    for key in CLOSE_KEYS:
        pd.testing.assert_frame_equal(getattr(native, key), getattr(per_call, key),
                                      check_exact=False, rtol=1e-12, atol=1e-12, obj=key)
    print("\nNative and per-call tables equal (correlations to 1e-12 absolute).")

    print(f"\n{'step':<22}{'native (best of ' + str(ROUNDS) + ')':>22}{'per call':>12}"
          f"{'ratio':>9}")
    for name, a, b in zip(("ProfilerStep", "ProtectedStatsStep"), native_best, per_call_times):
        print(f"{name:<22}{a * 1000:19.0f} ms{b * 1000:9.0f} ms{b / a:8.1f}x")
    both_native, both_per_call = sum(native_best), sum(per_call_times)
    print(f"{'both':<22}{both_native * 1000:19.0f} ms{both_per_call * 1000:9.0f} ms"
          f"{both_per_call / both_native:8.1f}x")

    peak_native = peak_memory(lambda: run_profiles(store, per_call=False))
    peak_per_call = peak_memory(lambda: run_profiles(store, per_call=True))
    print(f"\nPeak traced memory: native {peak_native / 2**20:.0f} MB, per call "
          f"{peak_per_call / 2**20:.0f} MB")
    biased = store.biased_segment_labels
    masks = store.segment_masks
    holding = {k: int((masks[k] & cluster).sum()) for k in range(20)}
    holding = {k: v for k, v in sorted(holding.items(), key=lambda kv: -kv[1])
               if v > 0.1 * cluster.sum()}
    print(f"Planted cluster ({int(cluster.sum()):,} rows) in k-means segments "
          + ", ".join(f"{k} ({v:,} rows, bias value {store.segment_bias_metrics[k]:.3f})"
                      for k, v in holding.items())
          + f"; flagged first: {biased[:len(holding)]}")

if __name__ == "__main__":
    main()
