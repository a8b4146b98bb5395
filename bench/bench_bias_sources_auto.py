"""The snapshot's automatic bias-source scan end to end against the tree-segment step alone on
the per-call road, in one run.

A bias dataset of 50,000 training and 20,000 validation rows (12 numeric features, 4 of them coded
categories, a binary protected attribute and label) is built with `BiasDatasetBuilder.datasets`.
Two regions are planted: where x01 > 1 the feature x00 tracks the protected attribute (a proxy
region), and where code0 is 5 the label follows the protected attribute (a skewed segment). A
logistic regression is fitted beforehand. A snapshot of it runs `scan_bias_sources(auto=True)`
with `minimum_segment_size` 1,000, from the call to the returned frames, database writes
included; each phase is timed on the way: trees, segment fits (fits and ranking), profiler,
protected statistics, debias (refit check, metrics, KPIs) and storage (the scan events' database
work).

The baseline runs the tree-segment step alone on the same training rows, with its four measures
given as plain Python wrappers of the library's measures: every candidate split of the proxy and
correlation trees is then scored by one Python call of the measure (the road a user's own
measure takes). Its segments (rules and masks) are checked equal to the scan's.

Reported: the phase times, both totals and their ratio (goal: the whole scan at least 10x faster
than the per-call step), both peaks of traced memory, and the scan's rules for the planted
regions. Scan features must be numeric, so the mixed column kinds are covered by the trees' own
tests, not here.

    .venv/bin/python bench/bench_bias_sources_auto.py [training rows]
"""

import logging
import os
import sys
import tempfile
import time
import warnings

from _timing import Phases, peak_memory

TRAIN = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
VALID = TRAIN * 2 // 5
MINIMUM = 1000

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import tamrix_helmsy.core.pipelines.steps as steps  # noqa: E402
import tamrix_helmsy.core.projects as projects  # noqa: E402
import tamrix_helmsy.core.snapshots.snapshots as snapshots  # noqa: E402
from tamrix_helmsy.core import measures  # noqa: E402
from tamrix_helmsy.core.biasparams import BiasParams  # noqa: E402
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from tamrix_helmsy.core.models.model import Model  # noqa: E402
from tamrix_helmsy.core.pipelines.pipeline import Pipeline  # noqa: E402
from tamrix_helmsy.core.store import Store  # noqa: E402

logging.getLogger("tamrix_helmsy").setLevel(logging.ERROR)
warnings.filterwarnings("ignore")

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
CONT = [f"x{i:02d}" for i in range(8)]
CODES = [f"code{i}" for i in range(4)]


def make_split(rows, seed):
    rng = np.random.default_rng(seed)
    columns = {name: rng.normal(size=rows) for name in CONT}
    for i, name in enumerate(CODES):
        columns[name] = rng.integers(0, 6 - i, rows)
    gender = rng.integers(0, 2, rows)
    proxy = columns["x01"] > 1
    columns["x00"] = np.where(proxy, gender * 3 + rng.normal(0, 0.3, rows), columns["x00"])
    score = columns["x02"] / 2 - columns["x03"] / 3 + rng.normal(size=rows)
    clean = (score > 0).astype(np.int64)
    label = clean.copy()
    skewed = columns["code0"] == 5
    label[skewed] = rng.random(skewed.sum()) < np.where(gender[skewed] == 1, 0.9, 0.1)
    columns["gender"] = gender
    return pd.DataFrame(columns), pd.DataFrame({"label": label}), clean


# Phase timing -------------------------------------------------------------------------------

PHASES = ["trees", "segment fits", "profiler", "protected statistics", "debias", "storage"]
phases = Phases(PHASES)
times, captured, timed = phases.times, phases.captured, phases.timed


def instrument():
    for cls, phase in [(steps.FitSegmentStep, "segment fits"),
                       (steps.RankBiasedSegmentsStep, "segment fits"),
                       (steps.ProfilerStep, "profiler"),
                       (steps.FitModelStep, "debias"), (steps.CalculateMetricsStep, "debias"),
                       (steps.DebiasPipelineKPIsStep, "debias")]:
        cls.execute = timed(phase, cls.execute)
    steps.GetTreeSegmentLabelStep.execute = timed("trees", steps.GetTreeSegmentLabelStep.execute,
                                                  keep="store")
    steps.ProtectedStatsStep.execute = timed("protected statistics",
                                             steps.ProtectedStatsStep.execute)
    snapshots.handle_event = timed("storage", snapshots.handle_event)


# The per-call baseline ------------------------------------------------------------------------

def _wrapped(measure):
    def call(a, b):
        return measure(a, b)
    call.__name__ = measure.__name__
    return call


class Alone(Pipeline):
    TYPE = "tree step bench"


def baseline(scan_store):
    store = Store()
    for name in ("dataset", "bias_params", "encoder"):
        setattr(store, name, getattr(scan_store, name))
    step = steps.GetTreeSegmentLabelStep(
        proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
        group_threshold=MINIMUM, max_tree_depth=5,
        continuous_continuous_measure=_wrapped(measures.pearsons),
        categorical_categorical_measure=_wrapped(measures.cramersv),
        categorical_continuous_measure=_wrapped(measures.rankbiserial),
        binary_continuous_measure=_wrapped(measures.pointbiserial))
    Alone(steps=[step], store=store).run()
    return store


def check(scan_store, base_store):
    scan_rules = scan_store.segment_business_rules
    base_rules = base_store.segment_business_rules
    assert list(scan_rules.values()) == list(base_rules.values()), "the segments differ"
    for label in scan_rules:
        assert np.array_equal(scan_store.segment_masks[label], base_store.segment_masks[label])


def main():
    start = time.perf_counter()
    (xt, yt, clean), (xv, yv, _) = make_split(TRAIN, 1), make_split(VALID, 2)
    dataset = BiasDatasetBuilder.datasets(
        training_features=xt, training_target=yt, validation_features=xv,
        validation_target=yv, label="label", cat_col=CODES, cont_col=CONT, bias_params=PARAMS,
        name="bench")
    fitted = LogisticRegression(max_iter=300).fit(dataset.features_training, clean)
    project = projects.open("bench")
    snapshot = project.snapshots.create(name="bench", dataset=dataset,
                                        model=Model(model_fitted=fitted), bias_params=PARAMS)
    print(f"{TRAIN:,} training and {VALID:,} validation rows, snapshot ready in "
          f"{time.perf_counter() - start:.1f} s")

    instrument()
    start = time.perf_counter()
    segments, issues, _ = snapshot.scan_bias_sources(auto=True, minimum_segment_size=MINIMUM)
    scan_time = time.perf_counter() - start
    scan_store = captured["store"]
    phases = dict(times)  # the baseline below runs the same step

    start = time.perf_counter()
    base_store = baseline(scan_store)
    base_time = time.perf_counter() - start
    check(scan_store, base_store)
    print(f"Scan and per-call step agree on all {len(segments)} segments (rules and masks).")

    print(f"\nscan_bias_sources(auto=True) phases ({len(segments)} segments, "
          f"{len(issues)} issues):")
    for phase in PHASES:
        print(f"  {phase:<22}{phases[phase]:8.2f} s")
    print(f"  {'other':<22}{scan_time - sum(phases.values()):8.2f} s")
    print(f"\n{'scan, end to end':<32}{scan_time:8.2f} s")
    print(f"{'tree step alone, per call':<32}{base_time:8.2f} s")
    print(f"{'ratio per-call step / scan':<32}{base_time / scan_time:8.2f}x (goal 10x)")

    peak_scan = peak_memory(
        lambda: snapshot.scan_bias_sources(auto=True, minimum_segment_size=MINIMUM))
    peak_base = peak_memory(lambda: baseline(scan_store))
    print(f"\nPeak traced memory: scan {peak_scan / 2**20:.0f} MB, per-call step "
          f"{peak_base / 2**20:.0f} MB")

    rules = segments["business_rule"].tolist()
    proxy = [r for r in rules if "`x01` >" in r]
    skew = [r for r in rules if "`code0`" in r]
    print(f"Planted proxy region (x01 > 1): {proxy[:3]}")
    print(f"Planted skewed segment (code0 == 5): {skew[:3]}")
    assert proxy and skew, "a planted region is missing from the segments"


if __name__ == "__main__":
    main()
