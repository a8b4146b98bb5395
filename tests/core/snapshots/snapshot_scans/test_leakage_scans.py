"""The target and demographic leakage scans and their shared threshold test."""
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.measures import Measure, pearsons
from tamrix_helmsy.core.snapshots.snapshot_scans import DemographicLeakageScan, TargetLeakageScan
from tamrix_helmsy.core.snapshots.snapshot_scans.leakage_scans import (
    calculate_feature_protected_correlation_measures, calculate_feature_target_correlation_measures)
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def named(name, calls):
    def measure(x, y):
        calls.append((name, list(x)[0], list(y)[0]))
        return Measure(name, 0.5)

    measure.__name__ = name
    return measure


def measure_set(calls):
    return tuple(named(n, calls) for n in ("cc", "kk", "kc", "bc"))


def frame_dataset(target, target_categorical):
    from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset

    x = pd.DataFrame({"f": np.arange(6) + 10.0, "two": [0, 1] * 3, "three": [0, 1, 2] * 2})
    p = pd.Series([5, 6] * 3, name="gender")
    y = pd.Series(target, name="y")
    col = {"features_col": list(x.columns), "cat_col": ["two", "three"], "cont_col": ["f"]}
    return BiasPandasDataset(x_train=x.iloc[:4], y_train=y.iloc[:4], protected_train=p.iloc[:4],
                             x_valid=x.iloc[4:], y_valid=y.iloc[4:], protected_valid=p.iloc[4:],
                             col=col, target_name="y", protected_name="gender", name="d",
                             target_categorical=target_categorical)


@pytest.mark.parametrize("target, categorical, expected", [
    ([0, 1, 0, 1, 0, 1], True, [("bc", 0, 10.0), ("kk", 0, 0), ("kk", 0, 0)]),
    ([0, 1, 2, 0, 1, 2], True, [("kc", 0, 10.0), ("kk", 0, 0), ("kk", 0, 0)]),
    ([0.5, 1, 2, 3, 4, 5], False, [("cc", 0.5, 10.0), ("bc", 0, 0.5), ("kc", 0, 0.5)]),
], ids=["binary-target", "three-classes", "continuous"])
def test_target_measure_choice_and_order(target, categorical, expected):
    calls = []
    dataset = frame_dataset(target, categorical)
    binary = len(dataset.get_feature_categories(name="y")) == 2
    found = calculate_feature_target_correlation_measures(
        SimpleNamespace(dataset=dataset), measure_set(calls), is_target_binary=binary)
    assert calls == expected
    assert list(found) == ["f", "two", "three"]


def test_protected_attribute_that_is_no_feature_counts_as_binary():
    calls = []
    found = calculate_feature_protected_correlation_measures(
        SimpleNamespace(dataset=frame_dataset([0, 1] * 3, True)), measure_set(calls))
    # Two protected values over all splits: binary against the continuous feature.
    assert calls == [("bc", 5, 10.0), ("kk", 0, 5), ("kk", 0, 5)]
    assert found["f"] == ("bc", 0.5)


def test_threshold_test_limits_nan_and_aggregates():
    measures = {"pearsons": pearsons, "other": len}
    calculated = {"a": ("pearsons", 0.95), "b": ("pearsons", -0.95), "c": ("other", 0.9),
                  "d": ("other", float("nan")), "e": ("pearsons", 0.91)}
    result = TargetLeakageScan.test_correlation_measures(
        calculated_measures=calculated, measures=measures, leakage_threshold=0.9,
        issue_storage_limit=2)
    assert [(i.name, i.feature, i.measure_value, i.threshold, i.measure)
            for i in result.issues] == [
        ("target_leakage_issue", "a", 0.95, (0.0, 0.9), pearsons),
        ("target_leakage_issue", "b", -0.95, (0.0, 0.9), pearsons)]
    first, second = result.aggregate_issues
    assert (first.measure, first.total_issues_tested, first.issues_found, first.threshold) == (
        pearsons, 3, 3, (0, 0.9))
    assert (second.measure, second.total_issues_tested, second.issues_found) == (len, 2, 0)
    empty = DemographicLeakageScan.test_correlation_measures(calculated_measures={},
                                                             measures={})
    assert (empty.issues, empty.aggregate_issues, len(empty.segments)) == ([], [], 1)


def test_measure_names_and_refusals():
    assert TargetLeakageScan.validate_correlation_measures(
        "pearsons", "pearsons", "pearsons", "pearsons") == (pearsons,) * 4
    with pytest.raises(ValueError, match='^Unable to find categorical/continuous correlation '
                                         'measure "rank"$'):
        TargetLeakageScan.validate_correlation_measures(categorical_continuous_measure="rank")
    simple = SimplePandasDataset(x_train=pd.DataFrame({"a": [1.0, 2.0]}),
                                 y_train=pd.Series([0, 1], name="y"), feature_names=["a"],
                                 continuous_features=["a"], target_name="y")
    with pytest.raises(TypeError, match="^No demographic data present in snapshot dataset.$"):
        DemographicLeakageScan.execute(snapshot=SimpleNamespace(dataset=simple),
                                       continuous_continuous_measure="nope")
    with pytest.raises(TypeError, match="^The snapshot dataset has no demographic data.$"):
        calculate_feature_protected_correlation_measures(SimpleNamespace(dataset=simple),
                                                         (pearsons,) * 4)
    with pytest.raises(ValueError, match='^Unable to find continuous/continuous correlation '
                                         'measure "nope"$'):
        TargetLeakageScan.execute(snapshot=SimpleNamespace(dataset=simple),
                                  continuous_continuous_measure="nope")
    assert TargetLeakageScan.get_scan_parameters()["leakage_threshold"] == 0.9
    assert DemographicLeakageScan.get_issue_name() == "demographic_leakage"
