"""The mixed-datatypes scan: the nine checks on every feature of the base dataset."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.metrics.mixed_datatypes import (MIXED_DATATYPES_METRICS_REGISTRY,
                                                        reset_metric_registry)
from tamrix_helmsy.core.snapshots.snapshot_scans import MixedDatatypesMetricScan as Scan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

MISSING = ("Unable to scan for mixed datatypes issues on this snapshot as it missing datasets "
           "to run on.")
NAMES = [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY]


@pytest.fixture(scope="module")
def mixed():
    n = 40
    frame = pd.DataFrame({
        "amount": np.linspace(1, 2, n), "count": np.arange(n),
        "code": (["AB-1", "cd_2", None, "Ef 3"] * 10),
        "when": (["2021-03-04", "04/03/2021"] * 20),
        "label": [0, 1] * 20})
    return SimpleDatasetBuilder.dataset(frame, label="label", name="mixed")


def test_every_feature_numeric_ones_included(mixed, caplog, snapshot_of):
    with caplog.at_level(logging.DEBUG, logger="scan_mixed_datatypes_metrics"):
        result = Scan.execute(snapshot=snapshot_of(mixed), features=None)
    features = [f for f in mixed.features]
    assert sorted(features) == ["amount", "code", "count", "when"]
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert len(debug) == 9 * len(features)
    # Lower side tested, upper ignored: a value below 0 is impossible, so no issues.
    assert result.issues == []
    assert [a.name for a in result.aggregate_issues] == [f"{n}_below_threshold" for n in NAMES]
    assert {a.total_issues_tested for a in result.aggregate_issues} == {len(features)}
    # The upper side: mixed capitals, three separators, two date layouts plus gaps.
    upper = Scan.execute(snapshot=snapshot_of(mixed), features=["code", "when", "amount"],
                         ignore_lower_threshold=True, ignore_upper_threshold=False)
    found = {(i.feature, i.name.replace("_above_threshold", "")): i.metric_value
             for i in upper.issues}
    assert found == {("code", "count_date_string_formats"): 2,
                     ("code", "different_separators_count"): 3,
                     ("when", "count_date_string_formats"): 2,
                     ("when", "different_separators_count"): 2}


def test_base_dataset_only_and_names_it_holds(mixed, snapshot_of):
    assert Scan.execute(snapshot=snapshot_of(mixed, None), features=["count"],
                        metric_filter=["check_unique_integers"]).issues == []
    with pytest.raises(ValueError, match=f"^{MISSING}$"):
        Scan.execute(snapshot=snapshot_of(None, mixed), features=None)
    with pytest.raises(ValueError, match="Unknown feature nowhere"):
        Scan.execute(snapshot=snapshot_of(mixed), features=["nowhere"], metric_filter=[])


def test_reset_keeps_the_checks(mixed, snapshot_of):
    reset_metric_registry()
    result = Scan.execute(snapshot=snapshot_of(mixed), features=["code"])
    assert len(result.aggregate_issues) == 9


def test_class_surface():
    assert Scan.get_scan_type() is SnapshotScanType.MIXED_DATATYPES
    assert Scan.get_scan_name() == "scan_mixed_datatypes_metrics"
    assert Scan.get_description().startswith("Scan for mixed datatypes issues.")
    assert Scan.get_scan_parameters() == {
        "thresholds": {n: (0, 1) for n in NAMES}, "ignore_lower_threshold": False,
        "ignore_upper_threshold": True, "metric_filter": NAMES, "positive_outcome_label": 1,
        "negative_outcome_label": 0}
