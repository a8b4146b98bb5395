import json
import logging
import math
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from tamrix_helmsy.core.config import get_function_config, tamrix_config
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.snapshots.snapshot_scans import MissingDataScan
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


class FrameDataset:
    """The few dataset members the scan reads, over one frame and its target."""

    data_backend = DataBackend.PANDAS

    def __init__(self, features, target):
        self.all_features = features
        self.target = target
        self.target_name = target.name


def snapshot_of(features, target=None):
    features = pd.DataFrame(features)
    if target is None:
        target = pd.Series(np.ones(len(features)), name="y")
    return SimpleNamespace(name="snap", dataset=FrameDataset(features, target))


@pytest.fixture
def worked_example():
    """a = null, 0, 3, 4; b = 1, 2, 3, 4; target 0, 1, 1, 0, over the three splits."""
    x = pd.DataFrame({"a": [np.nan, 0.0, 3.0, 4.0], "b": [1, 2, 3, 4]})
    y = pd.Series([0, 1, 1, 0], name="y")
    dataset = SimplePandasDataset(
        x_train=x.iloc[:2], y_train=y.iloc[:2], x_valid=x.iloc[2:3], y_valid=y.iloc[2:3],
        x_test=x.iloc[3:], y_test=y.iloc[3:], feature_names=["a", "b"],
        continuous_features=["a", "b"], target_name="y")
    return SimpleNamespace(name="snap", dataset=dataset)


def test_worked_example(worked_example, caplog):
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=worked_example)
    assert list(stats.items()) == [("a", 0.5), ("b", 0.0), ("y", 0.5)]

    with caplog.at_level(logging.INFO, logger="scan_missing_data"):
        result = MissingDataScan.execute(snapshot=worked_example, threshold=0.4)
    assert [(i.feature, i.measure_value, i.threshold, i.segment) for i in result.issues] == [
        ("a", 0.5, (0, 0.4), "all"), ("y", 0.5, (0, 0.4), "all")]
    assert all(i.name == "missing_data_above_threshold" and i.measure is None
               and math.isnan(i.metric_value) for i in result.issues)
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags, segment.mask,
            segment.raw_business_rule) == ("all", "all", {"missing_data"}, [], None)
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features,
            aggregate.segments, aggregate.threshold) == (3, 2, {"a", "y"}, {"all"}, (0, 0.4))
    assert result.metrics == {}
    assert [r.getMessage() for r in caplog.records] == [
        "Calculating missing data statistics for  the base dataset of snapshot snap.",
        "Missing data fraction map = {'a': 0.5, 'b': 0.0, 'y': 0.5}",
        'Found 2 issues of type "missing data above threshold" where threshold = 0.4.']

    quiet = MissingDataScan.execute(snapshot=worked_example)  # default 0.6
    assert quiet.issues == [] and quiet.aggregate_issues[0].total_issues_tested == 3
    assert quiet.aggregate_issues[0].segments == set()


@pytest.mark.parametrize("features, threshold, stats, flagged", [
    (None, 0.5, {"a": 0.5, "b": 0.0, "y": 0.5}, []),  # equal to the threshold: tested only
    (None, 0, {"a": 0.5, "b": 0.0, "y": 0.5}, ["a", "y"]),
    (["y"], 0.4, {"y": 0.5}, ["y"]),
    (["y", "b"], 0.4, {"b": 0.0, "y": 0.5}, ["y"]),  # the target goes last
    ([], 0.4, {}, []),
], ids=["equal", "zero", "target-only", "target-last", "empty"])
def test_features_and_thresholds(worked_example, features, threshold, stats, flagged):
    result = MissingDataScan.execute(snapshot=worked_example, threshold=threshold,
                                     features=features)
    assert list(MissingDataScan.calculate_missing_data_statistics(
        snapshot=worked_example, features=features).items()) == list(stats.items())
    assert [i.feature for i in result.issues] == flagged
    assert len(result.segments) == 1 and len(result.aggregate_issues) == 1
    assert result.aggregate_issues[0].total_issues_tested == len(stats)
    assert result.aggregate_issues[0].issues_found == len(flagged)


COLUMNS = {
    "float64": [np.nan, 0.0, -0.0, 1.5, np.inf],
    "float32": np.array([np.nan, 0.0, 2.0, 3.0, 0.0], dtype=np.float32),
    "int8": np.array([0, 1, -1, 0, 5], dtype=np.int8),
    "uint64": np.array([0, 1, 2, 3, 2**63], dtype=np.uint64),
    "bool": [False, True, True, False, False],
    "Int64": pd.array([0, None, 3, 4, 5], dtype="Int64"),
    "boolean": pd.array([False, None, True, True, True], dtype="boolean"),
    "category": pd.Categorical(["x", None, "y", "x", "x"]),
    "datetime": pd.to_datetime(["2024-01-01", None, "2024-01-02", "2024-01-03", None]),
    "text": ["0", "", None, "a", "b"],
    "mixed": [0, "0", False, None, 1.0],
}


def test_counts_match_pandas_for_every_column_kind():
    frame = pd.DataFrame(COLUMNS)
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot_of(frame))
    expected = {name: float((frame[name].isna() | frame[name].eq(0)).mean()) for name in frame}
    expected["y"] = 0.0
    assert stats == expected
    assert stats["float64"] == 0.6 and stats["bool"] == 0.6 and stats["mixed"] == 0.6
    assert stats["text"] == 0.2  # text never equals 0; only the null counts


def test_all_zero_column_and_zero_heavy_target_are_flagged_by_default():
    frame = pd.DataFrame({"zeros": [0, 0, 0, 0, 0], "ok": [1, 2, 3, 4, 5]})
    target = pd.Series([0, 0, 0, 0, 1], name="label")
    result = MissingDataScan.execute(snapshot=snapshot_of(frame, target))
    assert [(i.feature, i.measure_value) for i in result.issues] == [("zeros", 1.0),
                                                                    ("label", 0.8)]


def test_no_rows_gives_nan_fractions_and_no_issue():
    snapshot = snapshot_of(pd.DataFrame({"a": pd.Series([], dtype=float)}),
                           pd.Series([], dtype=float, name="y"))
    result = MissingDataScan.execute(snapshot=snapshot, threshold=0.0)
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot)
    assert list(stats) == ["a", "y"] and all(math.isnan(v) for v in stats.values())
    assert result.issues == [] and result.aggregate_issues[0].total_issues_tested == 2


class SparkLike(FrameDataset):
    data_backend = DataBackend.SPARK


def test_handler_for_the_exact_class_and_refused_back_ends(monkeypatch):
    snapshot = SimpleNamespace(name="s", dataset=SparkLike(pd.DataFrame({"a": [0]}),
                                                           pd.Series([1], name="y")))
    with pytest.raises(TypeError, match=r"^No missing calculation handler for "
                                        r"DataBackend\.SPARK\.$"):
        MissingDataScan.execute(snapshot=snapshot)

    def spark_missing(dataset):
        return {"a": 0.95, "b": 0.1}

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "missing_data", {SparkLike: spark_missing})
    result = MissingDataScan.execute(snapshot=snapshot, features=["b"])  # features not applied
    assert [i.feature for i in result.issues] == ["a"]
    # A handler for a base class is not used for a subclass.
    with pytest.raises(TypeError):
        MissingDataScan.execute(snapshot=SimpleNamespace(name="s", dataset=type(
            "Sub", (SparkLike,), {})(pd.DataFrame({"a": [0]}), pd.Series([1], name="y"))))

    def broken(dataset):
        return [0.5]

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "missing_data", {SparkLike: broken})
    with pytest.raises(ValueError, match=r"^Missing data calculation must return a dictionary\. "
                                         r"Handler broken returned a <class 'list'>\.$"):
        MissingDataScan.execute(snapshot=snapshot)


@pytest.mark.parametrize("threshold", ["0.5", None, True, [0.5]],
                         ids=["text", "none", "bool", "list"])
def test_threshold_of_the_wrong_type_is_a_clear_error(threshold):
    with pytest.raises(TypeError, match="missing data threshold must be a number"):
        MissingDataScan.execute(snapshot=snapshot_of({"a": [0, 1]}), threshold=threshold)


@pytest.mark.parametrize("threshold", [float("nan"), -1, 1.5, float("inf")],
                         ids=["nan", "negative", "above-one", "infinite"])
def test_threshold_outside_zero_to_one_is_refused(threshold):
    message = ("^The missing data threshold must be a number between 0 and 1, got "
               f"{re.escape(repr(threshold))}\\.$")
    with pytest.raises(ValueError, match=message):
        MissingDataScan.execute(snapshot=snapshot_of({"a": [0, 1]}), threshold=threshold)


@pytest.mark.parametrize("features, error, message", [
    ("ab", TypeError, "^features must be a list of column names, got str 'ab'\\.$"),
    (3, TypeError, "^features must be a list of column names, got int 3\\.$"),
    (["a", "nope", "other"], KeyError, "Unknown column\\(s\\) in features: 'nope', 'other'"),
], ids=["text", "number", "unknown-names"])
def test_features_that_are_no_list_of_columns_are_refused(features, error, message):
    with pytest.raises(error, match=message):
        MissingDataScan.execute(snapshot=snapshot_of({"a": [1], "b": [2]}), features=features)


def test_class_surface_and_configuration_section(tmp_path, worked_example):
    assert MissingDataScan.get_scan_type() is SnapshotScanType.MISSING_DATA
    assert MissingDataScan.get_scan_name() == "scan_missing_data"
    assert MissingDataScan.get_description().endswith("above the specified threshold. ")
    parameters = MissingDataScan.get_scan_parameters()
    assert list(parameters.items()) == [("threshold", 0.6), ("features", None)]
    parameters["threshold"] = 0.1
    assert MissingDataScan.get_scan_parameters()["threshold"] == 0.6

    seen = {}

    class Recording(MissingDataScan):
        SCAN_NAME = "mine"

        @staticmethod
        def calculate_missing_data_statistics(snapshot, features=None):
            seen["config"] = get_function_config()
            return {"a": 0.45}

    assert Recording.get_scan_name() == "mine"
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_missing_data": {"threshold": 0.4, "features": ["a"]}}))
    with tamrix_config(path):
        result = Recording.execute(snapshot=worked_example)
        assert [i.threshold for i in result.issues] == [(0, 0.4)]
        used = seen["config"]["scan_missing_data"]
        assert used["threshold"] == 0.4 and used["features"] == ["a"]
        assert Recording.execute(snapshot=worked_example, threshold=0.5).issues == []


def test_object_cells_count_as_pandas_counts_them():
    from decimal import Decimal

    cells = ["0", "", None, np.nan, -0.0, 0.5, 0, 7, True, False, np.False_, np.float64(0),
             np.float64("nan"), Decimal("NaN"), Decimal(0), pd.NA, pd.NaT, b"", (0,), 0j]
    frame = pd.DataFrame({"cells": pd.Series(cells, dtype=object)})
    stats = MissingDataScan.calculate_missing_data_statistics(
        snapshot=snapshot_of(frame, pd.Series([1] * len(cells), name="y")))
    assert stats["cells"] == float((frame["cells"].isna() | frame["cells"].eq(0)).mean())
