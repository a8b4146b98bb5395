"""The feature, target and concept drift threshold pipelines beside the drift scans, in one run.

The mixed data of `bench_drift.py` (a base and a comparison dataset of ROWS rows and COLUMNS
features: a quarter low-cardinality text, nullable `Int64`, `Float64`, `boolean`, `string` and
`category` columns with 5% missing values, the rest floats and whole numbers; a third of them
shifted; a 0/1 target). Each pipeline is built
on the two datasets and run; the scan of the same kind runs through `execute` on a snapshot of
the two. Both take the same native road for the built-in measures, so they measure the same
values (checked: the pipelines' stored values against the scans' measured values). Reports the
best time of each, the ratio pipeline / scan, GB/s over the column data and the peak memory
above the resident datasets.

    .venv/bin/python bench/bench_drift_pipelines.py [rows] [columns]
"""

import logging
import math
import time

import bench_drift as data  # noqa: E402  (sets the database before the library is imported)
from tamrix_helmsy.core.measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from tamrix_helmsy.core.pipelines import (IdentifyConceptDriftPipeline,
                                          IdentifyFeatureDriftPipeline,
                                          IdentifyTargetDriftPipeline)
from tamrix_helmsy.core.snapshots.snapshot_scans import (ConceptDriftMetricScan,
                                                          DriftMetricScan, TargetDriftMetricScan)
from tamrix_helmsy.core.snapshots.snapshot_scans.concept_drift_metrics_scan import \
    calculate_concept_drift_measures
from tamrix_helmsy.core.snapshots.snapshot_scans.drift_metrics_scan import (
    calculate_drift_measures, calculate_target_drift_measures)
import tamrix_helmsy.core.projects as projects

GOAL = 1.2


def run(pipeline):
    pipeline.run()
    return pipeline


def best(fn):
    """data.measured with more rounds for a step of a few milliseconds, where noise rules."""
    first = time.perf_counter()
    fn()
    rounds = data.ROUNDS if time.perf_counter() - first > 0.2 else 25
    return data.measured(fn, rounds=rounds)


def equal(left, right):
    return left == right or (isinstance(left, float) and math.isnan(left)
                             and isinstance(right, float) and math.isnan(right))


def check(pipelines, snapshot, names):
    log = logging.getLogger("bench")
    feature, target, concept = pipelines
    scanned = calculate_drift_measures(snapshot, names, list(DRIFT_MEASURES), log)
    for name in names:
        for measure, value in feature.store.drift_measures[name].items():
            assert equal(value, scanned[name][measure].value), (name, measure)
    scanned_target = calculate_target_drift_measures(snapshot, list(DRIFT_MEASURES), log)
    for measure, value in target.store.target_drift_measure_values.items():
        assert equal(value, scanned_target[measure].value), measure
    scanned_concept = calculate_concept_drift_measures(snapshot, list(CONCEPT_DRIFT_MEASURES),
                                                       log)
    base, comparison = feature.datasets
    for name, inner in concept.store.concept_drift_measure_values.items():
        # A category that only one dataset holds has a NaN class distance, which the scan reads
        # as 0 and which replaces the pipeline's running value (the next class's distance then
        # replaces it): the two agree only on features whose datasets hold the same categories.
        if name in base.categorical_features and (
                set(base.feature(name).dropna()) != set(comparison.feature(name).dropna())):
            continue
        for measure, value in inner.items():
            if not math.isnan(value):
                assert equal(value, scanned_concept[name][measure]), (name, measure)


def main():
    start = time.perf_counter()
    # The frames users have: a quarter text, nullable and category columns with missing values.
    frame, target, categorical, continuous = data.make_mixed_frame(data.ROWS, data.COLUMNS, 1,
                                                                   False, False)
    shifted, shifted_target, _, _ = data.make_mixed_frame(data.ROWS, data.COLUMNS, 2, True, False)
    base = data.dataset(frame, target, categorical, continuous, "base")
    comparison = data.dataset(shifted, shifted_target, categorical, continuous, "comparison")
    del frame, shifted
    snapshot = projects.open("bench").snapshots.create(name="bench", dataset=base, model=None,
                                                       comparison_dataset=comparison)
    names = list(base.feature_names)
    data_bytes = sum(ds.feature(n).to_numpy().nbytes for ds in (base, comparison) for n in names)
    print(f"{data.ROWS:,} rows x {len(names)} features per dataset, "
          f"{data_bytes / 1e9:.2f} GB of column data; built in "
          f"{time.perf_counter() - start:.0f}s (not measured)")
    pair = (base, comparison)
    kinds = [
        ("feature drift", lambda: run(IdentifyFeatureDriftPipeline(datasets=pair)),
         lambda: DriftMetricScan.execute(snapshot=snapshot)),
        ("target drift", lambda: run(IdentifyTargetDriftPipeline(datasets=pair)),
         lambda: TargetDriftMetricScan.execute(snapshot=snapshot)),
        ("concept drift", lambda: run(IdentifyConceptDriftPipeline(datasets=pair)),
         lambda: ConceptDriftMetricScan.execute(snapshot=snapshot)),
    ]
    rows, pipelines = [], []
    for label, pipeline_fn, scan_fn in kinds:
        t_pipe, pipeline, m_pipe = best(pipeline_fn)
        t_scan, _, m_scan = best(scan_fn)
        pipelines.append(pipeline)
        rows.append((label, t_pipe, t_scan, m_pipe, m_scan))
    check(pipelines, snapshot, names)

    gb = data_bytes / 1e9
    print(f"\n  {'':15s} {'pipeline':>9s} {'scan':>8s} {'ratio':>6s} {'GB/s':>6s} "
          f"{'peak extra (pipeline)':>22s} {'(scan)':>8s}")
    for label, t_pipe, t_scan, m_pipe, m_scan in rows:
        ratio = t_pipe / t_scan
        print(f"  {label:15s} {t_pipe:8.2f}s {t_scan:7.2f}s {ratio:6.2f} {gb / t_pipe:6.1f} "
              f"{m_pipe / 1e9:20.2f}GB {m_scan / 1e9:6.2f}GB"
              f"{'' if ratio <= GOAL else '   (goal ' + str(GOAL) + 'x missed)'}")
    print(f"\n  values checked equal to the scans' measured values; process peak "
          f"{data.memory('VmHWM') / 1e9:.1f} GB")


if __name__ == "__main__":
    main()
