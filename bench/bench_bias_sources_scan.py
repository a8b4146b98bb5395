"""The snapshot's bias-sources scan end to end against a plain pandas/SciPy baseline, in one run.

A bias dataset of 700,000 training and 300,000 validation rows (30 numeric features, 10 of them
coded categories, a binary protected attribute and label, a planted cluster in which most
unprivileged rows are positives the model misses) is built with `BiasDatasetBuilder.datasets`; a
logistic regression is fitted beforehand. A snapshot of it runs `scan_bias_sources()` with its
defaults (20 k-means groups), from the call to the returned frames, database writes included.
Each phase is timed on the way: data pipeline, segmentation, segment fits (fits and ranking),
profiler, protected statistics, debias (refit check, metrics, KPIs) and storage (the scan
events' database work).

The baseline does the same core work plainly: the same `KMeans` call, one prediction of the
validation split (and one of the training split, which the per-cluster rates need), then per
cluster with pandas `groupby` and SciPy one call at a time: group volumes per outcome, accuracy
and true-positive rate per group, and per feature the mean, the proxy measure (correlation with
the protected attribute) and both group correlations (with the label, per group). Its segments,
volumes and correlations of the continuous features are checked against the scan's tables (the
scan's rates come from each segment's own held-out rows, so they are not compared).

Reported: the phase times, both totals and their ratio, both peaks of traced memory, and the
segment the scan flags for the planted cluster.

    .venv/bin/python bench/bench_bias_sources_scan.py [training rows]
"""

import logging
import os
import sys
import tempfile
import time
import warnings

from _timing import Phases, peak_memory

TRAIN = int(sys.argv[1]) if len(sys.argv) > 1 else 700_000
VALID = TRAIN * 3 // 7
CLUSTERS = 20

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import stats  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import tamrix_helmsy.core.pipelines.steps as steps  # noqa: E402
from bench_segment_steps import CODED, CONTINUOUS, PARAMS, make_split  # noqa: E402
import tamrix_helmsy.core.projects as projects  # noqa: E402
import tamrix_helmsy.core.snapshots.snapshots as snapshots  # noqa: E402
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from tamrix_helmsy.core.models.model import Model  # noqa: E402
from tamrix_helmsy.core.pipelines.data_pipeline import DataPipeline  # noqa: E402

logging.getLogger("tamrix_helmsy").setLevel(logging.ERROR)
warnings.filterwarnings("ignore", category=UserWarning)

CONT = [f"x{i:02d}" for i in range(CONTINUOUS)]
CODES = [f"code{i}" for i in range(CODED)]


# Phase timing -------------------------------------------------------------------------------

PHASES = ["data pipeline", "segmentation", "segment fits", "profiler", "protected statistics",
          "debias", "storage"]
phases = Phases(PHASES)
times, captured, timed = phases.times, phases.captured, phases.timed


def instrument():
    DataPipeline.run = timed("data pipeline", DataPipeline.run)
    for cls, phase in [(steps.GetGroupLabelStep, "segmentation"),
                       (steps.FitSegmentStep, "segment fits"),
                       (steps.RankBiasedSegmentsStep, "segment fits"),
                       (steps.ProfilerStep, "profiler"),
                       (steps.FitModelStep, "debias"), (steps.CalculateMetricsStep, "debias"),
                       (steps.DebiasPipelineKPIsStep, "debias")]:
        cls.execute = timed(phase, cls.execute)
    steps.ProtectedStatsStep.execute = timed("protected statistics",
                                             steps.ProtectedStatsStep.execute, keep="store")
    snapshots.handle_event = timed("storage", snapshots.handle_event)


# The plain baseline ---------------------------------------------------------------------------

def baseline(dataset, fitted):
    x = dataset.features_training
    y = dataset.target_training.to_numpy()
    p = dataset.protected_training.to_numpy()
    labels = KMeans(n_clusters=CLUSTERS, random_state=4).fit(x.to_numpy()).labels_
    fitted.predict(dataset.features_validation)
    pred = fitted.predict(x)
    frame = x.assign(cluster=labels, gender=p, label=y, pred=pred)
    volumes = frame.groupby(["cluster", "gender", "label"]).size()
    frame["correct"] = frame["pred"] == frame["label"]
    accuracy = frame.groupby(["cluster", "gender"])["correct"].mean()
    positives = frame[frame["label"] == 1]
    tpr = positives.groupby(["cluster", "gender"])["pred"].mean()
    means = frame.groupby("cluster")[list(x.columns)].mean()
    proxy, corr = {}, {}
    for k, rows in frame.groupby("cluster"):
        for name in x.columns:
            values = rows[name].to_numpy()
            proxy[(k, name)] = stats.pearsonr(values, rows["gender"].to_numpy())[0]
            for g in (1, 0):
                part = rows[rows["gender"] == g]
                corr[(k, name, g)] = stats.pearsonr(part[name].to_numpy(),
                                                    part["label"].to_numpy())[0]
    return labels, volumes, accuracy, tpr, means, proxy, corr


def check(store, labels, volumes, proxy, corr):
    masks = store.segment_masks
    for k in range(CLUSTERS):
        assert np.array_equal(masks[k], labels == k), k
    sampling = store.sampling_dataframe_clean.set_index("segment")
    for k, row in sampling.iterrows():
        assert row["vol_priv_pos"] == volumes.get((k, 1, 1), 0)
        assert row["vol_unpriv_neg"] == volumes.get((k, 0, 0), 0)
    for row in store.proxy_dataframe_clean.itertuples():
        if row.feature_name in CONT:
            assert abs(row.correlation - proxy[(row.segment, row.feature_name)]) < 1e-9
    for row in store.corr_dataframe_clean.itertuples():
        if row.feature_name in CONT:
            assert abs(row.corr_privileged - corr[(row.segment, row.feature_name, 1)]) < 1e-9


def main():
    start = time.perf_counter()
    (xt, yt, cluster, clean), (xv, yv, _, _) = make_split(TRAIN, 1), make_split(VALID, 2)
    dataset = BiasDatasetBuilder.datasets(
        training_features=xt, training_target=yt, validation_features=xv,
        validation_target=yv, label="label", cat_col=CODES, cont_col=CONT, bias_params=PARAMS,
        name="bench")
    features = dataset.features_training
    fitted = LogisticRegression(max_iter=300).fit(features[:100_000], clean[:100_000])
    del features
    project = projects.open("bench")
    snapshot = project.snapshots.create(name="bench", dataset=dataset,
                                        model=Model(model_fitted=fitted), bias_params=PARAMS)
    print(f"{TRAIN:,} training and {VALID:,} validation rows, snapshot ready in "
          f"{time.perf_counter() - start:.1f} s")

    instrument()
    start = time.perf_counter()
    segments, issues, aggregates = snapshot.scan_bias_sources()
    scan_time = time.perf_counter() - start
    store = captured["store"]

    start = time.perf_counter()
    labels, volumes, accuracy, tpr, means, proxy, corr = baseline(dataset, fitted)
    base_time = time.perf_counter() - start
    check(store, labels, volumes, proxy, corr)
    print("Baseline and scan agree: k-means segments, volumes per outcome, correlations of the "
          "continuous features.")

    print(f"\nscan_bias_sources() phases ({len(segments)} segments, {len(issues)} issues):")
    for phase in PHASES:
        print(f"  {phase:<22}{times[phase]:8.2f} s")
    rest = scan_time - sum(times.values())
    print(f"  {'other':<22}{rest:8.2f} s")
    print(f"\n{'scan, end to end':<24}{scan_time:8.2f} s")
    print(f"{'baseline':<24}{base_time:8.2f} s")
    print(f"{'ratio baseline / scan':<24}{base_time / scan_time:8.2f}x")

    peak_scan = peak_memory(lambda: snapshot.scan_bias_sources())
    peak_base = peak_memory(lambda: baseline(dataset, fitted))
    print(f"\nPeak traced memory: scan {peak_scan / 2**20:.0f} MB, baseline "
          f"{peak_base / 2**20:.0f} MB")

    masks = store.segment_masks
    holder = max(range(CLUSTERS), key=lambda k: int((masks[k] & cluster).sum()))
    share = (masks[holder] & cluster).sum() / cluster.sum()
    named = sorted(set(issues[issues["segment"] == holder]["name"]))
    print(f"Planted cluster ({int(cluster.sum()):,} rows): {share:.1%} of it in segment {holder}, "
          f"bias value {store.segment_bias_metrics[holder]:.3f}; flagged biased first: "
          f"{store.biased_segment_labels[:3]}; its issues: {named}")
    assert store.biased_segment_labels[0] == holder, "the planted cluster is not flagged first"


if __name__ == "__main__":
    main()
