"""Every snapshot scan over a generated table of the column kinds users load: NumPy numbers,
pandas nullable numbers, booleans and text holding pd.NA, Arrow-backed text, categories (ordered
or not, text or integer values), object text mixed with None and NaN, two-valued text, naive and
zone-aware dates, extreme magnitudes, unicode text, a constant and an all-missing column; with
and without missing values, and on one and two rows. Each scan returns its three tables, or
refuses with a clear error before its scan record starts; no scan record is left started."""

import importlib.util
import traceback
import warnings

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.db.models.session import get_session

PARAMS = BiasParams("sex", "male", "female", 1, 0)


def kinds(rows, seed, missing=True, shift=0.0, text_target=False):
    r = np.random.default_rng(seed)

    def holes(values, dtype=None):
        column = pd.Series(values, dtype=dtype)
        if missing and rows > 2:
            column.iloc[1::7] = None
        return column

    frame = pd.DataFrame({
        "floats": holes(r.normal(size=rows) + shift),
        "ints": r.integers(0, 50, rows),
        "Int64": holes(r.integers(0, 9, rows), "Int64"),
        "Float64": holes(r.normal(size=rows), "Float64"),
        "boolean": holes(r.choice([True, False], rows), "boolean"),
        "bools": r.choice([True, False], rows),
        "string": holes(r.choice(["x", "y", "z"], rows), "string"),
        "arrow": holes(r.choice(["p", "q"], rows), "string[pyarrow]"),
        "category": holes(pd.Categorical(r.choice(["u", "v", "w"], rows))),
        "ordered": pd.Categorical(r.choice(["low", "mid", "high"], rows),
                                  categories=["low", "mid", "high"], ordered=True),
        "text": holes(r.choice(["a", "b", "c"], rows).astype(object)),
        "sex": r.choice(["female", "male"], rows),
        "unicode": r.choice(["Zürich", "東京", "São Paulo"], rows),
        "int_labels": pd.Categorical(r.choice([10, 20, 30], rows)),
        "naive": pd.Series(pd.date_range("2021-01-01", periods=4, freq="D")[
            r.integers(0, 4, rows)]),
        "zoned": pd.Series(pd.date_range("2021-01-01", periods=3, freq="h",
                                         tz="Europe/Oslo")[r.integers(0, 3, rows)]),
        "huge": r.permutation(np.linspace(1e300, 1.5e300, rows)),
        "tiny": r.normal(size=rows) * 1e-300,
        "constant": 7.0,
        "empty": pd.Series([np.nan] * rows, dtype=float),
    })
    label = r.integers(0, 2, rows)
    prediction = np.where(r.random(rows) < 0.8, label, 1 - label)
    if text_target:
        label, prediction = np.where(label == 1, "yes", "no"), np.where(prediction == 1, "yes", "no")
    frame["label"], frame["pred"] = label, prediction
    return frame


VARIANTS = {
    "kinds": dict(rows=30),
    "complete-with-text-target": dict(rows=30, missing=False, text_target=True),
    "two-rows": dict(rows=2),
    "one-row": dict(rows=1),
}


def dataset(frame, name):
    splits = (0.0, 1.0, 0.0) if len(frame) == 1 else (0.8, 0.2, 0.0)
    return BiasDatasetBuilder.dataset(
        frame.drop(columns="label"), frame[["label"]], label="label", prediction="pred",
        bias_params=PARAMS, name=name, register_creation=False,
        remove_protected_from_features=False, train_valid_test_splits=splits)


# The search scans look for segments among all columns of small frames; a few score features
# (the tests of p-values the most costly) and a minimum segment size of a third of the rows keep
# them quick.
SEARCHED = ["text", "Int64", "category", "zoned", "huge", "boolean"]
TESTED = ["text", "zoned", "boolean"]
SCANS = {
    "scan_accuracy_metrics": {},
    "scan_bias_metrics": {"thresholds": {"demographic_parity": (0.0, 0.2)}},
    "scan_drift_metrics": {},
    "scan_target_drift_metrics": {},
    "scan_concept_drift_metrics": {},
    "scan_target_leakage": {},
    "scan_demographic_leakage": {},
    "scan_sparsity": {},
    "scan_outliers": {},
    "scan_missing_data": {},
    "unknown_missing_categories_scan": {},
    "scan_distribution_change": {},
    "scan_categorical_data_metrics": {},
    "scan_mixed_datatypes": {},
    "scan_duplicate_rows": {},
    "scan_data_issues": {},
    "scan_fingerprints": None,
    "scan_expectations": {"json_suite": [{"expect_column_values_to_not_be_null": "floats"}]},
    "scan_data_changes": None,
    "scan_accuracy_metrics_rca": {"minimum_segment_size": 10},
    "scan_bias_metrics_rca": {"minimum_segment_size": 10},
    "scan_drift_metrics_rca": {"minimum_segment_size": 10, "features": SEARCHED,
                               "drift_measures": ["psi"]},
    "scan_target_drift_metrics_rca": {"minimum_segment_size": 10},
    "scan_concept_drift_metrics_rca": {"minimum_segment_size": 10, "features": SEARCHED},
    "scan_bias_sources": {},
    "scan_leakage": {},
    "scan_target_leakage_comparison": {},
}
# Further calls: the p-value measure in the drift search; the expectation scans (slow to start,
# they validate every column) on the table of every kind only.
FURTHER = [("scan_drift_metrics_rca", {"minimum_segment_size": 10, "features": TESTED,
                                       "drift_measures": ["kolmogorov_smirnov"]})]
EXPECTATIONS = {"scan_expectations", "scan_data_changes"}


def scan_records():
    session = get_session()
    session.expire_all()
    return [(record.id, record.status) for record in session.query(ScanRecord).all()]


@pytest.fixture
def snapshot(request, library_session):
    settings = VARIANTS[request.param]
    base = dataset(kinds(seed=1, **settings), "base")
    comparison = dataset(kinds(seed=2, shift=2.0, **settings), "comparison")
    return projects.open("kinds").snapshots.create(
        name=request.param, dataset=base, comparison_dataset=comparison, model=None,
        bias_params=PARAMS)


def run(snapshot, scan, settings):
    """None when the scan kept the contract, else what went wrong."""
    before = scan_records()
    error = None
    try:
        if scan in ("scan_fingerprints", "scan_data_changes"):
            tables = getattr(snapshot, scan)(snapshot)
        else:
            tables = getattr(snapshot, scan)(**settings)
    except (ValueError, TypeError, NotImplementedError) as refused:
        error = refused
    except Exception as failed:  # noqa: BLE001 - reported below with its traceback
        return "".join(traceback.format_exception(failed))
    after = scan_records()
    if [record for record in after if record[1] == ScanStatus.STARTED]:
        return "a scan record was left started"
    if error is not None:
        # A refusal is the library's own, made before anything was recorded.
        innermost = traceback.extract_tb(error.__traceback__)[-1].filename
        if "tamrix_helmsy" not in innermost or after != before:
            return "".join(traceback.format_exception(error))
        return None
    if len(tables) != 3 or not all(isinstance(table, pd.DataFrame) for table in tables):
        return f"not three tables: {tables!r}"
    if len(after) <= len(before) or any(status != ScanStatus.COMPLETED for _, status in after):
        return f"scan records {after}"
    return None


# One snapshot per variant serves every scan (a database per test would cost more than the
# scans); every scan runs, and all that broke the contract are reported together.
@pytest.mark.parametrize("snapshot", list(VARIANTS), indirect=True)
def test_every_scan_takes_every_column_kind(snapshot):
    broken = {}
    with_expectations = (snapshot.name == "kinds" and
                         importlib.util.find_spec("great_expectations") is not None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for scan, settings in list(SCANS.items()) + FURTHER:
            if scan in EXPECTATIONS and not with_expectations:
                continue
            problem = run(snapshot, scan, settings)
            if problem is not None:
                broken[f"{scan}({settings})"] = problem
    assert not broken, "\n\n".join(f"{scan}: {problem}" for scan, problem in broken.items())
