"""The snapshot's data-change scan beside Great Expectations validating the same suite alone.

An earlier snapshot and a later one each hold a dataset of ROWS rows (8 numeric features, 3 text
categories, the target; among them a `Float64`, an `Int64`, a `string`, a `category` and an
object text column with 5% missing values); in the later one 5 % of two features' values lie far outside the
earlier range. `scan_data_changes(earlier)` profiles the earlier dataset, draws a suite from the
profile, validates the later dataset against it through a checkpoint, turns every unexpected
element into an issue (built up to the storage limit, counted past it) and stores the scan. The
baseline builds the same suite beforehand and only lets Great Expectations validate it: an
in-memory context, the later dataset's frame as a data-frame asset, a validator holding the
suite, one checkpoint run. Reports the best time of a few rounds, the ratio, the peak of traced
allocations and the peak resident memory added; both must count the same unexpected elements.

    .venv/bin/python bench/bench_data_changes.py [rows]
"""

import os
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = 3

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, peak_memory  # noqa: E402
from bench_data_issues import resident_peak_growth  # noqa: E402
from _frames import describe, mixed  # noqa: E402

import tamrix_helmsy.core.projects as projects  # noqa: E402
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402
from tamrix_helmsy.core.expectations import (  # noqa: E402
    expectations_from_data_profile, get_expectation_results)

NUMBERS = [f"n{i}" for i in range(8)]
TEXTS = [f"t{i}" for i in range(3)]
WORDS = np.array([f"word{i}" for i in range(6)], dtype=object)


def make_frame(rows, rng, shifted):
    frame = {name: rng.normal(size=rows) for name in NUMBERS}
    for name in TEXTS:
        frame[name] = WORDS[rng.integers(0, 6, rows)]
    frame["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(frame)
    if shifted:
        for name in NUMBERS[:2]:
            rows_out = rng.choice(rows, rows // 20, replace=False)
            frame.loc[rows_out, name] = 100.0
    # Columns in the kinds users load, 5% of their values missing.
    return mixed(frame, {"n2": "Float64", "n3": "Int64", "t0": "object", "t1": "string",
                         "t2": "category"}, seed=int(shifted))


def great_expectations_alone(frame, suite):
    from great_expectations.data_context import EphemeralDataContext
    from great_expectations.data_context.types.base import (DataContextConfig,
                                                            InMemoryStoreBackendDefaults)

    context = EphemeralDataContext(project_config=DataContextConfig(
        store_backend_defaults=InMemoryStoreBackendDefaults()))
    source = context.sources.add_pandas(name="frame")
    asset = source.add_dataframe_asset(name="frame", dataframe=frame)
    request = asset.build_batch_request(dataframe=frame)
    context.add_or_update_expectation_suite(expectation_suite_name="suite")
    validator = context.get_validator(batch_request=request, expectation_suite_name="suite")
    validator.interactive_evaluation = False
    for entry in suite:
        for name, arguments in entry.items():
            getattr(validator, name)(**arguments)
    validator.save_expectation_suite(discard_failed_expectations=False)
    checkpoint = context.add_or_update_checkpoint(
        name="check", validator=validator, expectation_suite_name="suite",
        runtime_configuration={"result_format": "COMPLETE"})
    return get_expectation_results(checkpoint.run(result_format="COMPLETE"))


def main():
    rng = np.random.default_rng(11)
    start = time.perf_counter()
    project = projects.open("data changes bench")
    earlier = project.snapshots.create(
        name="earlier", model=None,
        dataset=SimpleDatasetBuilder.dataset(make_frame(ROWS, rng, False), label="y",
                                             cat_col=TEXTS, name="earlier"))
    later = project.snapshots.create(
        name="later", model=None,
        dataset=SimpleDatasetBuilder.dataset(make_frame(ROWS, rng, True), label="y",
                                             cat_col=TEXTS, name="later"))
    print(f"2 x {ROWS:,} rows ({describe(later.dataset.to_dataframe())}) built in "
          f"{time.perf_counter() - start:.0f} s")
    suite = [entry for record in earlier.dataset.generate_data_profile().feature_profiles
             for entry in expectations_from_data_profile(record, margin=0.1)]
    frame = later.dataset.to_dataframe()

    _, _, aggregates = later.scan_data_changes(earlier)
    found = sorted(zip(aggregates["name"], aggregates["features"].map(sorted).map(tuple),
                       aggregates["issues_found"]))
    alone = sorted((r.name, (r.column,), r.failed if r.failed is not None else int(not r.success))
                   for r in great_expectations_alone(frame, suite))
    assert found == alone, (found, alone)
    print(f"unexpected elements agree: {sum(count for *_, count in found):,}")

    scan = lambda: later.scan_data_changes(earlier)  # noqa: E731
    baseline = lambda: great_expectations_alone(frame, suite)  # noqa: E731
    scan_time = best_time(scan, ROUNDS)
    base_time = best_time(baseline, ROUNDS)
    print(f"scan_data_changes {scan_time:.2f} s, Great Expectations alone {base_time:.2f} s: "
          f"{scan_time / base_time:.2f}x")
    print(f"  traced peak: scan {peak_memory(scan) / 1e6:.0f} MB, "
          f"alone {peak_memory(baseline) / 1e6:.0f} MB; resident peak added: "
          f"scan {resident_peak_growth(scan) / 1e6:.0f} MB, "
          f"alone {resident_peak_growth(baseline) / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
