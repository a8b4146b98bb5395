"""The sparsity, outlier, duplicate-row and missing/unknown category scans of a snapshot."""
import json
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.snapshots.snapshot_scans import (DatasetDuplicateRowScan,
                                                        MissingUnknownFeatureCategoryScan,
                                                        OutlierScan, SparsityScan)
from tamrix_helmsy.core.snapshots.snapshot_scans.outlier_scans import \
    calculate_outliers_per_feature
from tamrix_helmsy.core.snapshots.snapshot_scans.missing_unknown_feature_scan import \
    find_missing_and_unknown_categoies
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


def dataset_of(frame, target, *, continuous=None, categorical=None, splits=(None, None)):
    """A pandas dataset over `frame` and its target, cut into three splits at `splits`."""
    n = len(frame)
    a, b = splits
    a = n if a is None else a
    b = n if b is None else b
    y = pd.Series(target, name="y")
    continuous = list(frame.columns) if continuous is None else continuous
    categorical = [] if categorical is None else categorical
    return SimplePandasDataset(
        x_train=frame.iloc[:a], y_train=y.iloc[:a], x_valid=frame.iloc[a:b], y_valid=y.iloc[a:b],
        x_test=frame.iloc[b:], y_test=y.iloc[b:], feature_names=list(frame.columns),
        continuous_features=continuous, categorical_features=categorical, target_name="y",
        target_categorical=not bool(np.issubdtype(y.dtype, np.floating)))


def snap(dataset, comparison=None):
    return SimpleNamespace(name="snap", dataset=dataset, comparison_dataset=comparison)


class Spark:
    data_backend = DataBackend.SPARK
    continuous_features = ["a"]
    target_name = "y"

    def is_target_continuous(self):
        return False


# Sparsity ------------------------------------------------------------------------------------

@pytest.fixture
def sparse():
    """a = 0, 2, 0, 3; b = 1, 0, 0, 4; target 0, 1, 1, 0 over three splits: 6 of 12 cells."""
    frame = pd.DataFrame({"a": [0, 2, 0, 3], "b": [1.0, 0.0, np.nan, 4.0]})
    return snap(dataset_of(frame, [0, 1, 1, 0], splits=(2, 3)))


@pytest.mark.parametrize("threshold, found", [(0.4, 1), (0.5, 0), (0, 1)],
                         ids=["above", "equal", "zero"])
def test_sparsity_worked_example(sparse, threshold, found, caplog):
    with caplog.at_level(logging.INFO, logger="scan_sparsity"):
        result = SparsityScan.execute(snapshot=sparse, threshold=threshold, issue_storage_limit=0)
    assert SparsityScan.calculate_sparsity_density(snapshot=sparse) == 0.5
    assert [(i.name, i.measure, i.measure_value, i.threshold, i.segment) for i in result.issues] \
        == [("sparsity_density_above_threshold", None, 0.5, (0, threshold), "all")] * found
    (segment,) = result.segments
    assert (segment.name, segment.tags, segment.mask, segment.is_global) == (
        "all", {"sparsity"}, [], False)
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, found)
    assert result.metrics == {}
    assert [r.getMessage() for r in caplog.records][1:] == [
        "Sparsity density = 0.5",
        f'Found {found} issues of type "sparsity density above threshold" where threshold = '
        f"{threshold}."]


def test_sparsity_counts_false_and_not_text_and_reads_config(tmp_path):
    frame = pd.DataFrame({"flag": [False, True], "text": ["0", ""]})
    snapshot = snap(dataset_of(frame, [1, 1], continuous=[], categorical=["flag", "text"]))
    assert SparsityScan.calculate_sparsity_density(snapshot=snapshot) == pytest.approx(1 / 6)
    empty = snap(dataset_of(pd.DataFrame({"a": pd.Series([], dtype=float)}), []))
    assert math.isnan(SparsityScan.calculate_sparsity_density(snapshot=empty))
    assert SparsityScan.execute(snapshot=empty).issues == []
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_sparsity": {"threshold": 0.1}}))
    with tamrix_config(path):
        assert len(SparsityScan.execute(snapshot=snapshot).issues) == 1
    assert SparsityScan.get_scan_parameters() == {"threshold": 0.9}
    assert SparsityScan.get_scan_type() is SnapshotScanType.SPARSITY


def test_sparsity_handlers_and_backends(monkeypatch):
    with pytest.raises(TypeError, match=r"^No sparsity calculation handler for DataBackend\.SPARK\.$"):
        SparsityScan.execute(snapshot=snap(Spark()))

    def zero(dataset):
        return 0

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "sparsity", {Spark: zero})
    with pytest.raises(ValueError, match="must be a float. Handler zero returned a <class 'int'>"):
        SparsityScan.execute(snapshot=snap(Spark()))
    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "sparsity", {Spark: lambda d: 2.5})
    assert SparsityScan.execute(snapshot=snap(Spark())).issues[0].measure_value == 2.5


# Outliers ------------------------------------------------------------------------------------

def test_outliers_population_deviation_and_bounds():
    frame = pd.DataFrame({"a": [0.0, 0, 0, 0, 10], "c": [1, 1, 1, 1, 1],
                          "n": [np.nan] * 5, "k": ["x"] * 5})
    dataset = dataset_of(frame, [0.0, 0, 0, 0, 4.0], continuous=["a", "c", "n"],
                         categorical=["k"], splits=(2, 4))
    # a: mean 2, deviation 4 (divisor n), so 10 has the z-score 2; the target the same.
    assert calculate_outliers_per_feature(dataset, 1.9) == {"a": 1, "c": 0, "n": 0, "y": 1}
    assert calculate_outliers_per_feature(dataset, 2.0) == {"a": 0, "c": 0, "n": 0, "y": 0}
    assert calculate_outliers_per_feature(dataset, 0.0) == {"a": 5, "c": 0, "n": 0, "y": 5}
    assert calculate_outliers_per_feature(dataset, 1.9, features=["y", "k", "a", "a"]) == {
        "a": 1, "y": 1}
    assert calculate_outliers_per_feature(dataset, 1.9, features=[]) == {}

    result = OutlierScan.execute(snapshot=snap(dataset), threshold=1.9, issue_storage_limit=0)
    assert [(i.name, i.feature, i.measure_value, i.threshold) for i in result.issues] == [
        ("zscore_above_threshold", "a", 1, (0, 1.9)), ("zscore_above_threshold", "y", 1, (0, 1.9))]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features,
            aggregate.segments) == (4, 2, {"a", "y"}, {"all"})
    assert result.segments[0].tags == {"zscore_above_threshold"}
    assert OutlierScan.execute(snapshot=snap(dataset)).issues == []  # default 3.0


def test_outliers_int_and_nullable_columns_and_categorical_target():
    frame = pd.DataFrame({"i": np.array([0, 0, 0, 0, 10], dtype="int64"),
                          "m": pd.array([0, 0, None, 0, 10], dtype="Int64")})
    dataset = dataset_of(frame, [0, 1, 0, 1, 0])
    # m: mean 2.5, deviation sqrt(18.75) ~ 4.33, so 10 is 1.73 deviations out.
    assert calculate_outliers_per_feature(dataset, 1.7) == {"i": 1, "m": 1}
    assert calculate_outliers_per_feature(dataset, 1.8) == {"i": 1, "m": 0}


def test_outlier_handlers_and_backends(monkeypatch):
    with pytest.raises(TypeError, match=r"^No feature outlier handler for DataBackend\.SPARK\.$"):
        OutlierScan.execute(snapshot=snap(Spark()))
    seen = []

    def counts(dataset, threshold, features):
        seen.append((threshold, features))
        return {"a": 3}

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "get_outliers_by_zscore", {Spark: counts})
    assert OutlierScan.execute(snapshot=snap(Spark()), threshold=2.0).issues[0].measure_value == 3
    assert seen == [(2.0, ["a"])]
    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "get_outliers_by_zscore",
                        {Spark: lambda d, t, features: [1]})
    with pytest.raises(ValueError, match="must return a dictionary. Handler <lambda> returned a "
                                         "<class 'list'>"):
        OutlierScan.execute(snapshot=snap(Spark()))


# Duplicate rows ------------------------------------------------------------------------------

@pytest.fixture
def people():
    frame = pd.DataFrame({"age": [41, 30, 41, 41, 30, 52, 30, np.nan, np.nan],
                          "city": ["Oslo", "Rome", "Oslo", "Oslo", "Rome", "Oslo", "Rome", "Oslo",
                                   "Oslo"]})
    target = [1, 0, 1, 1, 0, 1, 1, 1, 1]
    return dataset_of(frame, target, continuous=["age"], categorical=["city"], splits=(4, 6))


class OwnCheck(SimplePandasDataset):
    """A dataset class with its own duplicate check: its rows are walked one by one."""

    def check_duplicate_row_violations(self, duplicate_features_subset=None, ids=None):
        return super().check_duplicate_row_violations(duplicate_features_subset, ids)


def as_own(dataset):
    dataset.__class__ = OwnCheck
    return dataset


@pytest.mark.parametrize("convert", [lambda d: d, as_own], ids=["library", "own-check"])
def test_duplicate_groups_and_records(people, convert, caplog):
    dataset = convert(people)
    with caplog.at_level(logging.INFO, logger="scan_duplicate_rows"):
        result = DatasetDuplicateRowScan.execute(snapshot=snap(dataset))
    # Groups in ascending order of their values; rows with a missing age are in none.
    assert [(i.name, i.segment, i.value, i.threshold, i.record) for i in result.issues] == [
        ("duplicate_row_issue", "all", 2, (0, 1),
         "Pandas(age=30.0, city='Rome', y=0, duplicate_count=2)"),
        ("duplicate_row_issue", "all", 3, (0, 1),
         "Pandas(age=41.0, city='Oslo', y=1, duplicate_count=3)")]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.segments,
            aggregate.threshold) == (2, 9, {"all"}, (0, 1))
    (segment,) = result.segments
    assert (segment.name, segment.tags, segment.number_of_samples) == (
        "all", {"duplicate_rows"}, 0)
    assert caplog.records[-1].getMessage() == "Found 2 case(s) of duplicate rows."

    subset = DatasetDuplicateRowScan.execute(snapshot=snap(dataset), features=["city"])
    assert [i.record for i in subset.issues] == [
        "Pandas(city='Oslo', age=4, y=6, duplicate_count=6)",
        "Pandas(city='Rome', age=3, y=3, duplicate_count=3)"]


def test_duplicate_issue_limit_keeps_first_groups_and_counts_all(people):
    names = list(people.all_feature_names)
    result = DatasetDuplicateRowScan.execute(snapshot=snap(people), issue_storage_limit=1)
    assert list(people.all_feature_names) == names  # the dataset's own list is left alone
    assert [i.value for i in result.issues] == [2]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.segments) == (2, {"all"})
    none_kept = DatasetDuplicateRowScan.execute(snapshot=snap(people), issue_storage_limit=0)
    assert none_kept.issues == [] and none_kept.aggregate_issues[0].issues_found == 2


def test_duplicate_none_found_and_unknown_column(people):
    unique = dataset_of(pd.DataFrame({"a": [1, 2, 3]}), [0, 0, 0])
    result = DatasetDuplicateRowScan.execute(snapshot=snap(unique))
    (aggregate,) = result.aggregate_issues
    assert (result.issues, aggregate.issues_found, aggregate.total_issues_tested,
            aggregate.segments) == ([], 0, 3, set())
    with pytest.raises(KeyError):
        DatasetDuplicateRowScan.execute(snapshot=snap(people), features=["nope"])


# Missing and unknown categories --------------------------------------------------------------

def categories_dataset(values, numbers, target=None):
    frame = pd.DataFrame({"f": values, "g": numbers})
    target = [0, 1] * (len(values) // 2) + [0] * (len(values) % 2) if target is None else target
    return dataset_of(frame, target, continuous=[], categorical=["f", "g"])


def test_missing_and_unknown_categories(caplog):
    base = categories_dataset(["c", "a", "b", np.nan, "c"], [1, 1, 2, 2, 1])
    comparison = categories_dataset(["b", "d", "c", np.nan, "e", "e"], [1.0, 2.0, 1.0, 2, 1, 2])
    with caplog.at_level(logging.INFO, logger="missing_or_unknown_feature_category"):
        result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap(base, comparison),
                                                           issue_storage_limit=0)
    # Missing values are no category on either side; 1 and 1.0 are one category.
    assert [(i.name, i.feature, i.value, i.segment) for i in result.issues] == [
        ("Missing Category", "f", "a", "all"), ("Unknown Category", "f", "d", "all"),
        ("Unknown Category", "f", "e", "all")]
    missing, unknown = result.aggregate_issues
    assert (missing.name, missing.issues_found, missing.total_issues_tested, missing.features,
            missing.segments, missing.threshold) == ("Missing Category", 1, 3 + 2 + 2, {"f"},
                                                     {"all"}, (0, 0))
    assert (unknown.issues_found, unknown.total_issues_tested) == (2, 4 + 2 + 2)
    (segment,) = result.segments
    assert (segment.is_global, segment.number_of_samples, segment.tags) == (
        True, 5, {"missing value", "unknown value"})
    assert caplog.records[-1].getMessage() == \
        "Found 2 issues where features had unknown categories."

    found, counts = find_missing_and_unknown_categoies(snapshot=snap(base, comparison),
                                                       features=["g", "zz"])
    assert (found, counts) == ({"g": ([], [])}, {"g": (2, 2)})
    empty = MissingUnknownFeatureCategoryScan.execute(snapshot=snap(base, comparison),
                                                      features=[])
    assert empty.issues == [] and len(empty.segments) == 1
    assert [a.total_issues_tested for a in empty.aggregate_issues] == [0, 0]


def test_missing_categories_need_a_comparison_dataset():
    base = categories_dataset(["a", "b"], [1, 2])
    with pytest.raises(ValueError, match="^Unable to scan for missing or unknown categories on "
                                         "this snapshot as it has no comparison dataset.$"):
        MissingUnknownFeatureCategoryScan.execute(snapshot=snap(base))
