"""Feature and target drift scans: the threshold test, the choice of features and measures,
and the native road's values against the measures called one by one."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.calculation_handlers as ch
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.datasets.utils import calculate_histogram_bin_breakpoints
from tamrix_helmsy.core.measures import DRIFT_MEASURES, DriftMeasure, drift_measure
from tamrix_helmsy.core.snapshots.snapshot_scans import DriftMetricScan, TargetDriftMetricScan
from tamrix_helmsy.core.snapshots.snapshot_scans import drift_metrics_scan as module
from tamrix_helmsy.core.snapshots.types import SnapshotScanType

psi, jensen_shannon, kolmogorov_smirnov = DRIFT_MEASURES[:3]
NO_DATASETS = "A drift scan requires a snapshot with a dataset and a matching comparison dataset."


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(DRIFT_MEASURES)
    generic = {name: dict(table) for name, table in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    DRIFT_MEASURES[:] = saved
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(generic)


# The interval the threshold mechanics below are shown on (psi's own default is (0.0, 0.2)).
MECHANICS = {"psi": (0.5, 1.0)}


def run_test(values, lookup=MECHANICS, ignore=(False, False), measures=(psi,)):
    calculated = {f"f{i}": {psi.__name__: DriftMeasure("psi", v)} for i, v in enumerate(values)}
    return DriftMetricScan.test_metrics(drift_measures=list(measures),
                                        calculated_measures=calculated, threshold_lookup=lookup,
                                        ignore_thresholds=ignore)


def counts(result):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues]


@pytest.mark.parametrize("values, lookup, ignore, issues, aggregates", [
    ([0.4, 0.7, 1.2], MECHANICS, (False, False),
     [("f0", "feature_drift_below_threshold"), ("f2", "feature_drift_above_threshold")],
     [("feature_drift_below_threshold", 3, 1), ("feature_drift_above_threshold", 3, 1)]),
    ([0.5, 1.0], MECHANICS, (False, False), [],
     [("feature_drift_below_threshold", 2, 0), ("feature_drift_above_threshold", 2, 0)]),
    ([0.4, 1.2], MECHANICS, (True, False), [("f1", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 2, 1)]),
    ([0.4, 1.2, math.nan], MECHANICS, (True, True), [], []),
    ([math.nan], MECHANICS, (False, False), [("f0", "feature_drift_above_threshold")],
     [("feature_drift_below_threshold", 1, 0), ("feature_drift_above_threshold", 1, 1)]),
    # A missing value with the upper side ignored: no issue, tested on the lower side.
    ([math.nan, None, 0.1], MECHANICS, (False, True), [("f2", "feature_drift_below_threshold")],
     [("feature_drift_below_threshold", 3, 1)]),
    ([None], MECHANICS, (True, False), [("f0", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 1, 1)]),
    ([0.15], {"psi": (0.0, 0.1)}, (True, False), [("f0", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 1, 1)]),
    # A lookup without the measure: psi's own default interval, (0.0, 0.2).
    ([0.15, 0.25], {"other": (0.0, 0.1)}, (True, False), [("f1", "feature_drift_above_threshold")],
     [("feature_drift_above_threshold", 2, 1)]),
], ids=["both-sides", "bounds", "lower-ignored", "both-ignored", "nan", "missing-upper-ignored",
        "none", "lookup", "lookup-without-measure"])
def test_threshold_test(values, lookup, ignore, issues, aggregates):
    result = run_test(values, lookup, ignore)
    assert [(i.feature, i.name) for i in result.issues] == issues
    assert counts(result) == aggregates
    assert all(i.measure is psi and i.segment == "all" for i in result.issues)
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags, segment.mask) == (
        "all", "all", {"psi"}, [])
    assert result.metrics == {}


def test_threshold_details():
    result = run_test([1.2, 1.3], ignore=(True, False))
    assert [i.threshold for i in result.issues] == [(0.5, 1.0), (0.5, 1.0)]  # never widened
    (aggregate,) = result.aggregate_issues
    assert aggregate.features == {"f0", "f1"} and aggregate.segments == {"all"}
    assert aggregate.measure is psi and aggregate.threshold == (0.5, 1.0)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run_test([2.0], lookup={"psi": (1.0, 0.5)})
    empty = run_test([], measures=DRIFT_MEASURES[:3])
    assert empty.issues == [] and empty.segments[0].tags == {"psi", "jensen_shannon",
                                                              "kolmogorov_smirnov"}
    assert [(a.total_issues_tested, a.issues_found) for a in empty.aggregate_issues] == [(0, 0)] * 6
    assert module.calculate_threshold_from_value(0.2, "psi", None, (True, True)) == (
        0.0, 0.2, (0.0, 0.2))
    assert module.calculate_threshold_from_value(0.3, "psi", MECHANICS, (True, True)) == (
        0.3, 1.0, (0.5, 1.0))
    low, high, interval = module.calculate_threshold_from_value(math.nan, "psi", {"psi": (0, 2)},
                                                                (True, False))
    assert math.isnan(low) and (high, interval) == (2, (0, 2))
    keys = module.create_issue_aggregate_dict(DRIFT_MEASURES[:2], None, (False, False), "target")
    assert list(keys) == ["target_(psi)_below_threshold", "target_(psi)_above_threshold",
                          "target_(jensen_shannon)_below_threshold",
                          "target_(jensen_shannon)_above_threshold"]
    assert {a.name for a in keys.values()} == {"target_below_threshold", "target_above_threshold"}


def test_defaults_follow_each_measures_direction():
    """A p-value drifts low (p < 0.05), a distance drifts high (> 0.2); given flags rule."""
    calculated = {
        "shifted": {"psi": DriftMeasure("psi", 0.9), "jensen_shannon": DriftMeasure("js", 0.83),
                    "kolmogorov_smirnov": DriftMeasure("ks", 2.6e-122)},
        "steady": {"psi": DriftMeasure("psi", 0.01), "jensen_shannon": DriftMeasure("js", 0.02),
                   "kolmogorov_smirnov": DriftMeasure("ks", 0.999)},
        "undefined": {"kolmogorov_smirnov": DriftMeasure("ks", math.nan)},
    }
    measures = DRIFT_MEASURES[:3]
    result = DriftMetricScan.test_metrics(drift_measures=measures, calculated_measures=calculated,
                                          ignore_thresholds=(None, None))
    assert [(i.feature, i.measure.__name__, i.name, i.threshold) for i in result.issues] == [
        ("shifted", "psi", "feature_drift_above_threshold", (0.0, 0.2)),
        ("shifted", "jensen_shannon", "feature_drift_above_threshold", (0.0, 0.2)),
        ("shifted", "kolmogorov_smirnov", "feature_drift_below_threshold", (0.05, 1.0))]
    # One aggregate per measure, on its own side; the NaN p-value counts as tested, no issue.
    assert [(a.name, a.measure.__name__, a.total_issues_tested, a.issues_found)
            for a in result.aggregate_issues] == [
        ("feature_drift_above_threshold", "psi", 2, 1),
        ("feature_drift_above_threshold", "jensen_shannon", 2, 1),
        ("feature_drift_below_threshold", "kolmogorov_smirnov", 3, 1)]
    # Given flags rule every measure; a given interval rules its measure.
    both = DriftMetricScan.test_metrics(drift_measures=measures, calculated_measures=calculated,
                                        threshold_lookup={"kolmogorov_smirnov": (0.001, 0.99)},
                                        ignore_thresholds=(False, False))
    assert [(i.feature, i.measure.__name__, i.name) for i in both.issues] == [
        ("shifted", "psi", "feature_drift_above_threshold"),
        ("shifted", "jensen_shannon", "feature_drift_above_threshold"),
        ("shifted", "kolmogorov_smirnov", "feature_drift_below_threshold"),
        ("steady", "kolmogorov_smirnov", "feature_drift_above_threshold"),
        ("undefined", "kolmogorov_smirnov", "feature_drift_above_threshold")]


# -- scans on datasets ---------------------------------------------------------------------


def pandas_dataset(features, target, categorical, name):
    frame = pd.DataFrame(features)
    return SimplePandasDataset(
        x_train=frame, y_train=pd.Series(target, name="label"),
        feature_names=list(frame.columns), categorical_features=categorical,
        continuous_features=[c for c in frame.columns if c not in categorical],
        target_name="label", name=name)


def columns(rng, n, shift):
    return {
        "normal": rng.normal(size=n) + shift,
        "gappy": np.where(rng.random(n) < 0.02, np.nan, rng.normal(size=n) * 3),
        "age": rng.integers(18, 80 + int(10 * shift), n),
        "income": rng.lognormal(10 + shift, 1.0, n),
        "tail": np.exp(rng.normal(size=n) * 4 + shift),  # nearly all values in a few bins
        "colour": rng.choice(np.array(["red", "green", "blue"], dtype=object), n),
        "shade": rng.choice(np.array(["dark", "light", None], dtype=object), n),
        "flag": rng.random(n) < 0.3 + 0.1 * shift,
        "code": rng.integers(0, 5, n),
        "level": rng.choice([0.5, 1.5, 2.5], n),
    }


CATEGORICAL = ["colour", "shade", "flag", "code", "level"]


@pytest.fixture(scope="module")
def large_pair():
    """Enough rows for the asymptotic KS p-value and for the sums to be split over threads."""
    rng = np.random.default_rng(11)
    base = pandas_dataset(columns(rng, 80_000, 0.0), rng.integers(0, 2, 80_000), CATEGORICAL,
                          "base")
    comparison = pandas_dataset(columns(rng, 70_000, 0.2), rng.normal(size=70_000),
                                CATEGORICAL, "comparison")
    return SimpleNamespace(dataset=base, comparison_dataset=comparison, significant_features=[])


def per_call(snapshot, name, functions, **kwargs):
    """The measures called one by one with the two columns, as the scan's road defines it."""
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    a, b = base.feature(name), comparison.feature(name)
    categorical = name in base.categorical_features
    breakpoints = None if categorical else calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=comparison, feature_name=name)
    return {f.__name__: f(a, b, is_categorical=categorical, breakpoints=breakpoints, **kwargs)
            for f in functions}


def same(mine, theirs):
    assert list(mine) == list(theirs)
    for name, record in theirs.items():
        assert mine[name].name == record.name
        value, expected = mine[name].value, record.value
        assert type(value) is type(expected), name
        assert value == expected or (math.isnan(value) and math.isnan(expected)), name


def test_native_road_equals_the_measures_called_one_by_one(large_pair):
    names = sorted(set(large_pair.dataset.feature_names) - {"shade"})
    log = logging.getLogger("test")
    calculated = module.calculate_drift_measures(large_pair, names, list(DRIFT_MEASURES), log)
    assert list(calculated) == names
    for name in names:
        same(calculated[name], per_call(large_pair, name, DRIFT_MEASURES))
    # With debug lines the statistics are counted feature by feature, in the lines' order.
    loud = logging.getLogger("test.debug")
    loud.setLevel(logging.DEBUG)
    in_order = module.calculate_drift_measures(large_pair, names, list(DRIFT_MEASURES), loud)
    for name in names:
        same(in_order[name], calculated[name])
    # Text with missing values: the shares are counted; the KS p-value is NaN, as a float
    # column's NaN makes it, on both roads.
    same(module.calculate_drift_measures(large_pair, ["shade"], DRIFT_MEASURES[:3], log)["shade"],
         per_call(large_pair, "shade", DRIFT_MEASURES[:3]))
    ks = module.calculate_drift_measures(large_pair, ["shade"], [kolmogorov_smirnov], log)
    assert math.isnan(ks["shade"]["kolmogorov_smirnov"].value)


def test_own_measures_and_options_take_the_measure_road(large_pair):
    seen = []

    @drift_measure(autobin=True)
    def share_count(expected_dist, new_dist, is_categorical):
        seen.append(is_categorical)
        return len(expected_dist)

    functions = [psi, share_count, kolmogorov_smirnov]
    log = logging.getLogger("test")
    calculated = module.calculate_drift_measures(large_pair, ["normal", "colour"], functions, log)
    assert seen == [False, True]
    for name in ("normal", "colour"):
        same(calculated[name], per_call(large_pair, name, functions))
    # A further keyword reaches every measure; the measures drop what they do not name.
    with_option = module.calculate_drift_measures(large_pair, ["age"], [psi], log,
                                                  number_of_bins=3)
    same(with_option["age"], per_call(large_pair, "age", [psi], number_of_bins=3))
    with pytest.raises(TypeError, match="breakpoints"):
        module.calculate_drift_measures(large_pair, ["age"], [psi], log, breakpoints=None)


def test_target_drift_of_a_continuous_target(large_pair, monkeypatch):
    large_pair.dataset._target_categorical = False
    try:
        calculated = module.calculate_target_drift_measures(large_pair, list(DRIFT_MEASURES),
                                                            logging.getLogger("test"))
    finally:
        large_pair.dataset._target_categorical = True
    base, comparison = large_pair.dataset, large_pair.comparison_dataset
    breakpoints = calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=comparison, feature_name="label")
    for f in DRIFT_MEASURES:
        expected = f(base.target, comparison.target, is_categorical=False, breakpoints=breakpoints)
        assert calculated[f.__name__] == expected


class Spy:
    """A drift measure recording the options it is given."""

    def __init__(self):
        self.calls = []

        def spy(expected_dist, new_dist, is_categorical, breakpoints):
            self.calls.append((is_categorical, breakpoints is None))
            return 0.3

        self.measure = drift_measure(spy)


class Frame:
    def __init__(self, features, target, categorical=(), target_categorical=True):
        self.frame = pd.DataFrame(features)
        self.target = pd.Series(target)
        self.target_name = "label"
        self.target_categorical = target_categorical
        self.categorical_features = tuple(categorical)
        self.feature_names = tuple(self.frame.columns)
        self.number_of_samples = len(self.frame)

    def feature(self, name, mask=""):
        return self.target if name == self.target_name else self.frame[name]

    def feature_combined_std(self, other, name):
        return float(pd.concat([self.feature(name), other.feature(name)]).std(ddof=0))

    def feature_max(self, name):
        return self.feature(name).max()

    def feature_min(self, name):
        return self.feature(name).min()


def snapshot_of(base_features, comparison_features, significant=(), categorical=(),
                target_categorical=True):
    n = len(next(iter(base_features.values()), []))
    m = len(next(iter(comparison_features.values()), []))
    return SimpleNamespace(
        dataset=Frame(base_features, np.arange(n) % 2, categorical, target_categorical),
        comparison_dataset=Frame(comparison_features, np.arange(m) % 3, categorical),
        significant_features=list(significant))


def test_feature_choice_and_errors():
    spy = Spy()
    snap = snapshot_of({"x": [1.0, 2.0], "c": [3.0, 4.0], "a": [5.0, 6.0]},
                       {"a": [1.0, 2.0], "x": [3.0, 4.0], "z": [5.0, 6.0]})
    result = DriftMetricScan.execute(snapshot=snap, drift_measures=["spy"],
                                     thresholds={"spy": (0.5, 1.0)})
    assert [i.feature for i in result.issues] == [] and len(spy.calls) == 2  # a, then x
    snap.significant_features = ["x", "a"]
    kept = DriftMetricScan.execute(snapshot=snap, drift_measures=["spy", "psi"],
                                   thresholds={"spy": (0.0, 0.1)})
    assert [(i.feature, i.measure.__name__) for i in kept.issues] == [
        ("x", "psi"), ("x", "spy"), ("a", "psi"), ("a", "spy")]  # disjoint samples drift
    assert [a.measure.__name__ for a in kept.aggregate_issues] == ["psi", "spy"]  # registry order
    cut = DriftMetricScan.execute(snapshot=snap, drift_measures=["spy"], issue_storage_limit=1,
                                  thresholds={"spy": (0.0, 0.1)})
    assert len(cut.issues) == 1 and cut.aggregate_issues[0].issues_found == 2

    snap.significant_features = ["c"]
    with pytest.raises(ValueError, match='^"c" not present in both snapshot datasets.$'):
        DriftMetricScan.execute(snapshot=snap)
    with pytest.raises(ValueError, match="No appplicable drift measures available."):
        DriftMetricScan.execute(snapshot=snap, drift_measures=["nothing"])
    with pytest.raises(ValueError, match="Cannot run feature drift as the datasets  have no"):
        DriftMetricScan.execute(snapshot=snap, features=[])
    snap.comparison_dataset = None
    with pytest.raises(ValueError, match=NO_DATASETS):
        DriftMetricScan.execute(snapshot=snap, drift_measures=["nothing"])


def test_kinds_reach_the_measures():
    spy = Spy()
    snap = snapshot_of({"c": [1, 2, 1], "x": [0.5, 1.5, 2.5]}, {"c": [1, 1, 2], "x": [1.0, 2.0, 3.0]},
                       categorical=["c"], target_categorical=False)
    DriftMetricScan.execute(snapshot=snap, drift_measures=["spy"], features=["c", "x"])
    assert spy.calls == [(True, True), (False, False)]
    spy.calls.clear()
    result = TargetDriftMetricScan.execute(snapshot=snap, drift_measures=["spy"],
                                           thresholds={"spy": (0, 0.2)})
    assert spy.calls == [(False, False)]
    assert [(i.name, i.feature) for i in result.issues] == [("target_drift_above_threshold",
                                                             "label")]
    snap.dataset.target_categorical = True
    spy.calls.clear()
    TargetDriftMetricScan.execute(snapshot=snap, drift_measures=["spy"])
    assert spy.calls == [(True, True)]
    snap.dataset = None
    with pytest.raises(ValueError, match=NO_DATASETS):
        TargetDriftMetricScan.execute(snapshot=snap)


def test_scan_descriptions():
    assert DriftMetricScan.get_scan_type() is SnapshotScanType.ACCURACY_METRICS
    assert TargetDriftMetricScan.get_scan_type() is SnapshotScanType.DRIFT_METRICS
    assert (DriftMetricScan.get_scan_name(), TargetDriftMetricScan.get_scan_name()) == (
        "scan_drift_metrics", "scan_target_drift_metrics")
    first = DriftMetricScan.get_scan_parameters()
    # Each measure's own default interval; no side ignored for every measure, so each is tested
    # on the side its drift shows on.
    assert first == {"thresholds": {"psi": (0.0, 0.2), "jensen_shannon": (0.0, 0.2),
                                    "kolmogorov_smirnov": (0.05, 1.0)},
                     "ignore_lower_threshold": None, "ignore_upper_threshold": None,
                     "drift_measures": ["psi", "jensen_shannon", "kolmogorov_smirnov"]}
    first["thresholds"]["psi"] = (0, 0)
    assert DriftMetricScan.get_scan_parameters()["thresholds"]["psi"] == (0.0, 0.2)
    assert TargetDriftMetricScan.get_scan_parameters() == DriftMetricScan.get_scan_parameters()
