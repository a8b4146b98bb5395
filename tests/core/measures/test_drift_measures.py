"""Drift and concept drift measures: registries, decorators, binning and the measures."""

import inspect
import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.calculation_handlers as ch
import tamrix_helmsy.core.measures as measures
from tamrix_helmsy.core.measures import drift_measures as dm


@pytest.fixture(autouse=True)
def restore_registries():
    drift, concept = list(dm.DRIFT_MEASURES), list(dm.CONCEPT_DRIFT_MEASURES)
    histogram = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    generic = {name: dict(table) for name, table in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    dm.DRIFT_MEASURES[:] = drift
    dm.CONCEPT_DRIFT_MEASURES[:] = concept
    ch.HISTOGRAM_CALCULATION_HANDLERS.clear()
    ch.HISTOGRAM_CALCULATION_HANDLERS.update(histogram)
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(generic)


def raw(measure):
    """The measure function itself, under its registration wrappers."""
    return inspect.unwrap(measure)


def test_registries_and_package_surface():
    assert [f.__name__ for f in dm.DRIFT_MEASURES] == ["psi", "jensen_shannon",
                                                       "kolmogorov_smirnov"]
    assert [f.__name__ for f in dm.CONCEPT_DRIFT_MEASURES] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES[0] is dm.psi and dm.CONCEPT_DRIFT_MEASURES[2] is dm.kl_divergence
    assert measures.DRIFT_MEASURES is dm.DRIFT_MEASURES
    assert measures.psi is measures.DRIFT_MEASURES[0]
    assert measures.pearsons is measures.CORRELATION_MEASURES[0]
    assert measures.__all__ == [
        "CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv",
        "spearmans", "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial",
        "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES", "binarguments", "drift_measure",
        "concept_drift_measure", "scale_range", "created_expected_new_histogram", "sub_psi", "psi",
        "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance",
        "jensen_shannon_distance", "kl_divergence"]
    assert all(getattr(measures, name) is not None for name in measures.__all__)
    assert not hasattr(measures, "association") and not hasattr(measures, "correlation_measure")
    record = dm.DriftMeasure("psi", 0.5)
    assert record == ("psi", 0.5) and record.name == "psi" and record[1] == 0.5
    assert dm.DriftMeasure.__module__ == "tamrix_helmsy.core.measures.drift_measures"


@pytest.mark.parametrize("expected, new, value", [
    ([0.2, 0.8], [0.2, 0.8], 0.0),
    ([0.25, 0.25, 0.5], [0.5, 0.25, 0.25], math.log(2) / 2),
    ([0.5, 0.5], [1.0, 0.0], 4.6043),
    ([0.0, 1.0], [0.0, 1.0], 0.0),  # an empty bucket on both sides adds nothing
], ids=["equal", "swapped", "zero-share", "both-empty-bucket"])
def test_psi_of_share_lists(expected, new, value):
    assert raw(dm.psi)(expected, new) == pytest.approx(value, abs=1e-4)


def test_psi_is_the_sum_of_its_bucket_terms_exactly(monkeypatch):
    rng = np.random.default_rng(7)
    expected, new = rng.dirichlet(np.ones(400)), rng.dirichlet(np.ones(400))
    expected[::7], new[::5] = 0.0, 0.0
    by_bucket = np.sum([dm.sub_psi(e, n) for e, n in zip(expected, new)])
    for shares in ((expected, new), (expected.tolist(), new.tolist())):
        value = raw(dm.psi)(*shares)
        assert value == by_bucket and type(value) is type(by_bucket)
    # Integer shares and a replaced bucket term keep the bucket-by-bucket road.
    assert raw(dm.psi)([0, 1], [1, 0]) == np.sum([dm.sub_psi(0, 1), dm.sub_psi(1, 0)])
    monkeypatch.setattr(dm, "sub_psi", lambda e, n: 1.0)
    assert raw(dm.psi)(expected, new) == 400.0


def test_share_measures_and_their_none():
    assert raw(dm.psi)([], [0.5]) is None and raw(dm.jensen_shannon)([0.5], []) is None
    assert dm.psi(np.array([]), np.arange(5.0)) == ("psi", None)
    assert raw(dm.jensen_shannon)([1, 0], [0, 1]) == pytest.approx(math.sqrt(math.log(2)))
    assert raw(dm.jensen_shannon)([0.3, 0.7], [0.3, 0.7]) == 0.0
    assert dm.sub_psi(0, 0) == 0.0
    assert dm.kl_divergence([0.5, 0.5], [0.25, 0.75]).value == pytest.approx(0.1438, abs=1e-4)
    assert dm.kl_divergence([0.5, 0.5], [1.0, 0.0]).value == math.inf
    assert dm.earth_mover_distance([0.2, 0.8], [0.8, 0.2]) == ("earth_mover_distance", 0.0)
    assert dm.jensen_shannon_distance([1, 0], [0, 1]).value == pytest.approx(0.8326, abs=1e-4)


def test_kolmogorov_smirnov_uses_a_registered_handler_for_its_type():
    same = dm.kolmogorov_smirnov(np.arange(20.0), np.arange(20.0), is_categorical=False)
    assert same == ("kolmogorov_smirnov", 1.0)

    class Frame(list):
        pass

    ch.proxy_calculation_for_type("ks_2samp", Frame)(lambda a, b: (0.4, 0.123))
    assert dm.kolmogorov_smirnov(Frame([1.0]), Frame([2.0])).value == 0.123


@pytest.mark.parametrize("dtype", [float, object], ids=["numbers", "objects"])
def test_kolmogorov_smirnov_of_an_empty_sample_is_nan(dtype):
    # A tree's segment without comparison rows hands an empty sample of the table's type.
    values = np.array([1.0, 2.0, 3.0], dtype=dtype)
    for first, second in ((values[:0], values), (values, values[:0])):
        assert np.isnan(dm.kolmogorov_smirnov(first, second).value)


def test_drift_measure_hands_a_measure_only_what_it_names():
    seen = []

    def two(expected_dist, new_dist):
        seen.append((expected_dist, new_dist))
        return None

    entry = dm.drift_measure(two)
    assert entry.__name__ == "two" and dm.DRIFT_MEASURES[-1] is entry
    assert entry(1, 2, is_categorical=True, breakpoints=None) == ("two", None)
    assert entry(1, 2, 3) == ("two", None)
    assert entry(1, 2, new_dist=5) == ("two", None)
    assert seen == [(1, 2), (1, 2), (1, 5)]
    with pytest.raises(TypeError, match="new_dist"):
        entry(1)

    def keyword_only(a, *, b):
        return (a, b)

    assert dm.drift_measure(keyword_only)(1, 2).value == (1, 2)  # paired by position

    def anything(*args, **kwargs):
        return args, kwargs

    assert dm.drift_measure(anything)(1, 2, option=3).value == ((1, 2), {"option": 3})

    decorator = dm.drift_measure()
    assert decorator.keywords == {"autobin": False}
    assert len({id(dm.drift_measure(two)), id(dm.drift_measure(two))}) == 2
    assert [f.__name__ for f in dm.DRIFT_MEASURES].count("two") == 3


def test_concept_drift_measure_passes_everything_on():
    entry = dm.concept_drift_measure(lambda expected_dist, new_dist: 0.5)
    assert entry([1], [2]).value == 0.5 and dm.CONCEPT_DRIFT_MEASURES[-1] is entry
    with pytest.raises(TypeError):
        entry([1], [2], is_categorical=True)


def test_a_callable_without_a_name_fails_before_it_runs():
    calls = []

    class Nameless:
        def __call__(self, expected_dist, new_dist):
            calls.append(1)

    entry = dm.concept_drift_measure(Nameless())
    with pytest.raises(AttributeError):
        entry(1, 2)
    assert calls == []


class Recorder:
    """A histogram calculator that records what it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, expected_dist, new_dist, **kwargs):
        self.calls.append((list(expected_dist), list(new_dist), kwargs))
        return [f"shares of {list(expected_dist)}"], [f"shares of {list(new_dist)}"]


class Sample(list):
    pass


@pytest.fixture
def recorder():
    calculator = Recorder()
    ch.register_histogram_handler(Sample, calculator)
    yield calculator


@pytest.fixture
def binned_echo():
    return dm.binarguments(lambda *args, **kwargs: (args, kwargs))


def test_binning_with_two_positional_samples(recorder, binned_echo):
    args, kwargs = binned_echo(Sample([1]), Sample([2]), "extra", is_categorical=True)
    assert args == (["shares of [1]"], ["shares of [2]"], "extra")
    assert kwargs == {"is_categorical": True}
    assert recorder.calls == [([1], [2], {"is_categorical": True})]


def test_binning_takes_the_sample_keywords_before_any_option(recorder, binned_echo):
    # Both sample keywords given: they are the samples, whatever follows them.
    args, kwargs = binned_echo(expected_dist=Sample([1]), new_dist=Sample([2]),
                               is_categorical=True)
    assert kwargs == {"expected_dist": ["shares of [1]"], "new_dist": ["shares of [2]"],
                      "is_categorical": True}
    assert recorder.calls == [([2], [1], {"is_categorical": True})]  # the later one first
    # One sample by position: the keyword new_dist, not the last option.
    args, kwargs = binned_echo(Sample([3]), new_dist=Sample([4]), breakpoints=None)
    assert args == (["shares of [3]"],)
    assert kwargs == {"new_dist": ["shares of [4]"], "breakpoints": None}
    # Other keyword names: the last two keywords are the samples.
    args, kwargs = binned_echo(a=Sample([5]), b=Sample([6]))
    assert kwargs == {"a": ["shares of [6]"], "b": ["shares of [5]"]} or kwargs == {
        "a": ["shares of [5]"], "b": ["shares of [6]"]}
    assert recorder.calls[-1][:2] == ([6], [5])


def test_binning_errors(recorder, binned_echo):
    with pytest.raises(KeyError):
        binned_echo(Sample([1]))
    assert binned_echo(x=1) == ((), {"x": 1})  # nothing to bin
    ch.register_histogram_handler(Sample, lambda e, n, **kw: (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        binned_echo(Sample([1]), Sample([2]))


def test_registered_binning_measures_bin_raw_samples():
    expected, new = np.arange(10.0), np.arange(10.0) + 3
    shares = dm.created_expected_new_histogram(expected, new)
    assert dm.psi(expected, new).value == raw(dm.psi)(*shares)
    assert dm.jensen_shannon(expected, new, is_categorical=True).value == raw(
        dm.jensen_shannon)(*dm.created_expected_new_histogram(expected, new, is_categorical=True))


@pytest.mark.parametrize("kwargs, edges", [
    ({"number_of_bins": 5}, [0, 2, 4, 6, 8, 10]),
    ({"number_of_bins": 4, "bucket_type": "quantiles"}, None),
    ({"number_of_bins": 4, "bucket_type": "other"}, [0, 25, 50, 75, 100]),
    ({"breakpoints": [0, 1, 20], "number_of_bins": 3}, [0, 1, 20]),
], ids=["bins", "quantiles", "grid", "given"])
def test_histogram_edges(kwargs, edges):
    expected, new = np.arange(0.0, 11.0), np.array([2.0, 10.0])
    if edges is None:  # percentiles of both samples together
        edges = np.percentile(np.concatenate([expected, new]), [0, 25, 50, 75, 100])
    e, n = dm.created_expected_new_histogram(expected, new, **kwargs)
    assert e.tolist() == (np.histogram(expected, edges)[0] / 11).tolist()
    assert n.tolist() == (np.histogram(new, edges)[0] / 2).tolist()


def test_histogram_categorical_and_shared_implementation():
    e, n = dm.created_expected_new_histogram(["a", "a", "b"], ["b", "c"], is_categorical=True)
    assert e == pytest.approx([2 / 3, 1 / 3, 0.0]) and n == [0.0, 0.5, 0.5]
    for args in ((np.arange(30.0), np.arange(5.0) + 3), (np.arange(7), np.array([2, 9]))):
        mine = dm.created_expected_new_histogram(*args, bucket_type="quantiles")
        theirs = ch.default_histogram_handler(*args, bucket_type="quantiles")
        assert [list(x) for x in mine] == [list(x) for x in theirs]


@pytest.mark.parametrize("histogram", [dm.created_expected_new_histogram,
                                       ch.default_histogram_handler])
def test_histogram_faults_mended(histogram):
    # The rescaled grid's last edge rounds below the maximum here; the maximum still counts.
    low, high = 0.09954560807291957, 3.6504615775827065
    e, n = histogram(np.array([low, high]), np.array([high]), number_of_bins=5)
    assert e.tolist() == [0.5, 0, 0, 0, 0.5] and n.tolist() == [0, 0, 0, 0, 1.0]
    # Two empty samples have no buckets.
    assert histogram(np.array([]), np.array([])) == ([], [])
    # NaN takes no part in the edges, falls in no bucket and counts in the sample's length.
    e, n = histogram(np.array([0.0, np.nan, 10.0]), np.array([5.0]), number_of_bins=2)
    assert e.tolist() == [1 / 3, 1 / 3] and n.tolist() == [0.0, 1.0]
    e, _ = histogram(np.array([0.0, np.nan, 10.0]), np.array([5.0]), number_of_bins=2,
                     bucket_type="quantiles")
    assert e.tolist() == [1 / 3, 1 / 3]


@pytest.mark.parametrize("dtype", ["float64", "int64", "int32", "float32"])
def test_native_counts_equal_numpy(dtype):
    rng = np.random.default_rng(5)
    values = (rng.normal(size=300_000) * 50).astype(dtype)
    edges = np.sort(np.concatenate([rng.normal(size=40) * 60, [0.0, 0.0, 25.0]]))
    mine = ch.default_histogram_handler(values, values[:10], breakpoints=edges)[0]
    assert mine.tolist() == (np.histogram(values, edges)[0] / len(values)).tolist()
    series = pd.Series(values)
    assert ch.default_histogram_handler(series, series, breakpoints=list(edges))[1].tolist() == \
        mine.tolist()
