"""Concept drift scan: per feature the largest comparison of the target's distribution within a
category or bin, tested against thresholds."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.utils import calculate_conditional_probs
from tamrix_helmsy.core.measures import CONCEPT_DRIFT_MEASURES, concept_drift_measure
from tamrix_helmsy.core.snapshots.snapshot_scans import ConceptDriftMetricScan
from tamrix_helmsy.core.snapshots.snapshot_scans import concept_drift_metrics_scan as module
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

NO_DATASETS = ("A concept drift scan requires a snapshot with a dataset and a matching comparison "
               "dataset.")


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(CONCEPT_DRIFT_MEASURES)
    yield
    CONCEPT_DRIFT_MEASURES[:] = saved


class Frame:
    def __init__(self, features, target, categorical=(), target_categorical=True):
        self.frame = pd.DataFrame(features)
        self.target = pd.Series(target)
        self.categorical_features = tuple(categorical)
        self.feature_names = tuple(self.frame.columns)
        self.target_categorical = target_categorical

    def feature(self, name, mask=""):
        return self.frame[name]

    def is_target_categorical(self):
        return self.target_categorical


def snapshot_of(base, comparison):
    return SimpleNamespace(dataset=base, comparison_dataset=comparison)


@pytest.fixture
def pair():
    rng = np.random.default_rng(4)
    n, m = 400, 300
    base = Frame({"c": rng.choice(list("abc"), n), "x": rng.normal(size=n)},
                 rng.integers(0, 2, n), ["c"])
    comparison = Frame({"c": rng.choice(list("abcd"), m), "x": rng.normal(size=m) + 0.5},
                       rng.integers(0, 3, m), ["c"])
    return snapshot_of(base, comparison)


@pytest.fixture
def many_classes():
    # More target classes than NumPy sums without pairing, features with different numbers of
    # classes and one without a value.
    rng = np.random.default_rng(5)
    n, m = 600, 500
    base = Frame({"c": rng.choice(list("abcdefg"), n), "x": rng.normal(size=n),
                  "k": rng.integers(0, 3, n), "e": [np.nan] * n},
                 rng.integers(0, 14, n), ["c", "k"])
    comparison = Frame({"c": rng.choice(list("abcdefgh"), m), "x": rng.normal(size=m) * 2,
                        "k": rng.integers(0, 4, m), "e": [np.nan] * m},
                       rng.integers(0, 12, m), ["c", "k"])
    return snapshot_of(base, comparison)


@pytest.mark.parametrize("fixture", ["pair", "many_classes"])
def test_values_are_the_largest_comparison_over_categories(fixture, request):
    pair = request.getfixturevalue(fixture)
    calculated = module.calculate_concept_drift_measures(pair, list(CONCEPT_DRIFT_MEASURES),
                                                         logging.getLogger("t"))
    tables = calculate_conditional_probs(pair.dataset, pair.comparison_dataset)
    for name, (base, comparison) in tables.items():
        for measure in CONCEPT_DRIFT_MEASURES:
            values = [measure(base[:, j], comparison[:, j]).value for j in range(base.shape[1])]
            best = values[0]
            for value in values[1:]:
                best = max(0.0 if math.isnan(value) else value, best)
            assert calculated[name][measure.__name__] == best


@pytest.mark.parametrize("values, expected", [
    ([0.3, math.nan], 0.3), ([math.nan, 0.2], 0.2), ([0.7, 1.4], 1.4), ([math.nan], math.nan),
], ids=["nan-later", "nan-first", "largest", "single-nan"])
def test_nan_comparisons(values, expected):
    answers = iter(values)

    @concept_drift_measure
    def scripted(expected_dist, new_dist):
        return next(answers)

    columns = len(values)
    base = Frame({"c": list(range(columns))}, [0] * columns, ["c"])
    snap = snapshot_of(base, Frame({"c": list(range(columns))}, [0] * columns, ["c"]))
    value = module.calculate_concept_drift_measures(snap, [scripted],
                                                    logging.getLogger("t"))["c"]["scripted"]
    assert value == expected or (math.isnan(value) and math.isnan(expected))


def test_a_binned_target_is_laid_on_the_classes_of_both_datasets():
    base = Frame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
                 target_categorical=False)
    comparison = Frame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, [1.0] * 6)
    tables = calculate_conditional_probs(base, comparison, number_of_bins=3)
    assert tables["x"][0].shape[0] != tables["x"][1].shape[0]
    seen = []

    @concept_drift_measure
    def lengths(expected_dist, new_dist):
        seen.append((len(expected_dist), len(new_dist)))
        return 0.0

    module.calculate_concept_drift_measures(snapshot_of(base, comparison), [lengths],
                                            logging.getLogger("t"), number_of_bins=3)
    assert seen == [(2, 2)] * 3  # bins 2 and 3 in both, a zero row where one lacks a bin
    result = ConceptDriftMetricScan.execute(snapshot=snapshot_of(base, comparison),
                                            number_of_bins=3)
    assert [a.name for a in result.aggregate_issues] == ["concept_drift_above_threshold"] * 4


def test_scan_selection_errors_and_description(pair):
    result = ConceptDriftMetricScan.execute(
        snapshot=pair, concept_drift_measures=["kl_divergence", "earth_mover_distance"],
        thresholds={"kl_divergence": (0.0, 0.01)}, ignore_lower_threshold=False,
        issue_storage_limit=1)
    assert [a.measure.__name__ for a in result.aggregate_issues] == [
        "earth_mover_distance", "earth_mover_distance", "kl_divergence", "kl_divergence"]
    assert [a.name for a in result.aggregate_issues][:2] == ["concept_drift_below_threshold",
                                                             "concept_drift_above_threshold"]
    assert len(result.issues) == 1
    assert sum(a.issues_found for a in result.aggregate_issues) > 1
    assert result.segments[0].tags == {"earth_mover_distance", "kl_divergence"}
    with pytest.raises(ValueError, match="No appplicable concept drift measures available."):
        ConceptDriftMetricScan.execute(snapshot=pair, concept_drift_measures=["psi"])
    with pytest.raises(ValueError, match=NO_DATASETS):
        ConceptDriftMetricScan.execute(snapshot=snapshot_of(pair.dataset, None),
                                       concept_drift_measures=["psi"])
    with pytest.raises(TypeError, match="log"):
        ConceptDriftMetricScan.execute(snapshot=pair, log=None)
    assert ConceptDriftMetricScan.get_scan_type() is SnapshotScanType.DRIFT_METRICS
    assert ConceptDriftMetricScan.get_scan_parameters() == {
        "thresholds": {"earth_mover_distance": (0.0, 0.2), "jensen_shannon_distance": (0.0, 0.2),
                       "kl_divergence": (0.0, 0.2)},
        "ignore_lower_threshold": None, "ignore_upper_threshold": None,
        "concept_drift_measures": ["earth_mover_distance", "jensen_shannon_distance",
                                   "kl_divergence"]}
    strict = ConceptDriftMetricScan.execute(
        snapshot=pair, thresholds=ConceptDriftMetricScan.get_scan_parameters()["thresholds"])
    assert all(i.threshold == (0.0, 0.2) for i in strict.issues)
