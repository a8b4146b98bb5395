"""Feature anomaly detectors: whole rows flagged over every numeric column, reported per column."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.detectors import (
    IsolationForestFeatureDetector, MahalanobisFeatureDetector)

KEYS = ["outlier_count", "outlier_indices", "outlier_values"]


def mixed(n=60, seed=2):
    """Numbers with one far row, nullable numbers with gaps, and columns no detector reads."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a + rng.normal(scale=0.5, size=n)
    a[5], b[5] = 40.0, -40.0
    return pd.DataFrame({
        "a": a,
        "b": b,
        "n": pd.array([1e12 * (i % 5) for i in range(n)], dtype="Float64"),
        "flag": pd.array([True, None] * (n // 2), dtype="boolean"),
        "sex": np.where(a > 0, "female", "male"),
        "shop": pd.Categorical(["x", None, "y"] * (n // 3)),
        "when": pd.date_range("2024-01-01", periods=n, tz="Europe/Paris"),
    }, index=[f"row{i}" for i in range(n)])


def test_isolation_forest_reports_index_labels_per_numeric_column():
    df = mixed()
    before = df.copy()
    result = IsolationForestFeatureDetector({"contamination": 0.05, "random_state": 0}).run_test(df)
    assert list(result) == ["a", "b", "n"]
    first = result["a"]
    assert list(first) == KEYS and "row5" in first["outlier_indices"]
    assert first["outlier_count"] == len(first["outlier_values"]) == 3
    for column, entry in result.items():
        assert entry["outlier_indices"] == first["outlier_indices"]
        assert entry["outlier_values"] == df.loc[first["outlier_indices"], column].tolist()
    pd.testing.assert_frame_equal(df, before)


def test_isolation_forest_parameters_are_kept_as_given():
    one, two = IsolationForestFeatureDetector(), IsolationForestFeatureDetector()
    one.isolation_forest_params["contamination"] = 0.3
    assert two.isolation_forest_params == {"contamination": 0.1}
    given = {"n_estimators": 50}
    detector = IsolationForestFeatureDetector(given, test_type="MAD", iqr_multiplier=3)
    assert detector.isolation_forest_params is given
    assert (detector.test_type, detector.iqr_multiplier) == ("MAD", 3)
    with pytest.raises(TypeError):
        IsolationForestFeatureDetector({"no_such_setting": 1}).run_test(mixed())


def test_mahalanobis_flags_positions_strictly_above_the_threshold():
    df = mixed()[["a", "b", "sex"]]
    detector = MahalanobisFeatureDetector(threshold=4.0)
    result = detector.run_test(df)
    assert list(result) == ["a", "b"]
    assert result["a"]["outlier_indices"] == [5] and result["b"]["outlier_values"] == [-40.0]
    numeric = detector._validate_numeric_features(df)
    inv = np.linalg.inv(np.cov(numeric.to_numpy(), rowvar=False))
    distances = detector._compute_mahalanobis_distance(numeric, numeric.mean(axis=0), inv)
    assert np.isclose((distances ** 2).sum(), (len(df) - 1) * 2)
    at_edge = MahalanobisFeatureDetector(threshold=float(distances.max())).run_test(df)
    assert at_edge["a"]["outlier_indices"] == []


def test_missing_values_reach_the_models_as_they_are():
    df = pd.DataFrame({"a": pd.array([1, 2, None, 4, 9], dtype="Int64"),
                       "b": [2.0, 1.0, 3.0, 5.0, 0.0]})
    # The covariance keeps the gap, so no distance is a number and no row is flagged.
    result = MahalanobisFeatureDetector(threshold=0.0).run_test(df)
    assert [result[c]["outlier_count"] for c in "ab"] == [0, 0]
    forest = IsolationForestFeatureDetector({"contamination": 0.4, "random_state": 0})
    flagged = forest.run_test(df)
    rows = flagged["a"]["outlier_indices"]
    assert len(rows) == 2 and flagged["a"]["outlier_values"] == df["a"][rows].tolist()


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"sex": ["female", "male"], "flag": [True, False]}),
    pd.DataFrame({"a": pd.Series([], dtype="float64"), "b": pd.Series([], dtype="int64")}),
], ids=["no-numeric-column", "no-rows"])
def test_nothing_to_read_gives_empty_results(frame):
    assert IsolationForestFeatureDetector().run_test(frame) == {}
    assert MahalanobisFeatureDetector().run_test(frame) == {}


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"a": [1.0, 2.0, 5.0], "t": ["x", "y", "z"]}),
    pd.DataFrame({"a": [1.0, 2.0, 5.0, 3.0], "seven": [7, 7, 7, 7]}),
], ids=["single-numeric-column", "constant-column"])
def test_singular_covariance_gives_an_empty_result(frame):
    assert MahalanobisFeatureDetector().run_test(frame) == {}
    assert list(IsolationForestFeatureDetector({"random_state": 0}).run_test(frame)) == [
        c for c in frame.columns if c != "t"]
