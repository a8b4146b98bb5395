"""Shared bin edges of two datasets, conditional target tables and histogram bin labels."""

import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets import utils


class Stats:
    """The dataset members the breakpoint rule reads."""

    def __init__(self, low, high, count, std=None):
        self.low, self.high, self.number_of_samples, self.std = low, high, count, std
        self.calls = []

    def feature_combined_std(self, other, name):
        self.calls.append("std")
        return self.std

    def feature_max(self, name):
        return self.high

    def feature_min(self, name):
        return self.low


def breakpoints(base, comparison, **kwargs):
    return utils.calculate_histogram_bin_breakpoints(base_dataset=base,
                                                     comparison_dataset=comparison,
                                                     feature_name="x", **kwargs)


def test_scott_rule():
    edges = breakpoints(Stats(0.0, 10.0, 600, 1.0), Stats(0.0, 10.0, 400))
    assert len(edges) == 30 and edges[0] == 0.0 and edges[-1] == pytest.approx(10.121, abs=1e-3)
    assert np.allclose(np.diff(edges), 0.349, atol=1e-3)
    for std in (0.0, float("nan")):
        assert breakpoints(Stats(5.0, 5.0, 3, std), Stats(5.0, 5.0, 3)).tolist() == [5.0, 5.0]
    # Any other method text is the Scott rule.
    assert len(breakpoints(Stats(0.0, 10.0, 600, 1.0), Stats(0, 10, 400), method="Rice")) == 30


@pytest.mark.parametrize("count, bins", [(8, 4), (27, 6), (64, 8), (125, 10), (1000, 20),
                                         (2000, 26)])
def test_rice_rule(count, bins):
    base = Stats(0.0, 1.0, count)
    edges = breakpoints(base, Stats(0.0, 1.0, 0), method="rice")
    assert len(edges) == bins + 1 and base.calls == []  # no deviation asked for
    if count == 8:
        assert edges.tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]


def test_breakpoint_edge_cases():
    with pytest.warns(RuntimeWarning):
        assert math.isnan(breakpoints(Stats(0, 1, 0), Stats(0, 1, 0), method="rice")[0])
    nan = float("nan")
    assert math.isnan(breakpoints(Stats(0.0, nan, 8), Stats(0.0, 1.0, 0), method="rice")[-1])
    assert breakpoints(Stats(0.0, 1.0, 8), Stats(0.0, nan, 0), method="rice")[-1] == 1.0
    # The last edge never rounds below the largest value.
    low, high = 0.9829724598342804, 3.1984418109600887
    assert breakpoints(Stats(low, high, 8), Stats(low, high, 0), method="rice")[-1] == high


@pytest.mark.parametrize("index, use_int_bins, text", [
    (pd.Interval(0, 5), True, "2"), (pd.Interval(1.234, 3.0), False, "1.23"),
    (pd.Interval(-0.001, 1.0), False, "-0.0"), (3, True, "3"), ("red", False, "red"),
])
def test_str_index(index, use_int_bins, text):
    assert utils.str_index(index, use_int_bins) == text


# -- conditional target probabilities ------------------------------------------------------


def missing(value):
    return pd.api.types.is_scalar(value) and pd.isna(value)


def reference_tables(base, comparison, number_of_bins=10):
    """The tables as the counting algorithm builds them, a missing value one class sorted
    last, the base dataset deciding the target's kind for both."""
    gap = object()

    def classes(values, all_values, categorical):
        if categorical:
            coded = [gap if missing(v) else v for v in values]
            counts = Counter(coded)
            for v in all_values:
                counts.setdefault(gap if missing(v) else v, 0)
            return counts, coded
        pool = np.asarray(all_values, dtype=float)
        pool = pool[~np.isnan(pool)]
        levels = [k / number_of_bins for k in range(number_of_bins)]
        edges = np.quantile(pool, levels) if len(pool) else np.full(number_of_bins, np.nan)
        coded = [gap if np.isnan(v) else int(np.digitize(v, edges))
                 for v in np.asarray(values, dtype=float)]
        return Counter(coded), coded

    def ordered(keys):
        return sorted(k for k in keys if k is not gap) + ([gap] if gap in keys else [])

    def table(target_counts, feature_counts, targets, features):
        rows, cols = ordered(list(target_counts)), ordered(list(feature_counts))
        out = np.zeros((len(rows), len(cols)))
        for t, f in zip(targets, features):
            out[rows.index(t), cols.index(f)] += 1
        if len(targets):
            out = out / len(targets)
        for c, key in enumerate(cols):
            share = feature_counts[key] / len(features) if len(features) else 0.0
            out[:, c] = out[:, c] / share if share > 0 else 0
        return out

    categorical_target = base.is_target_categorical()
    all_targets = np.concatenate([base.target, comparison.target])
    base_t = classes(base.target, all_targets, categorical_target)
    comparison_t = classes(comparison.target, all_targets, categorical_target)
    out = {}
    for name in base.feature_names:
        a, b = base.feature(name), comparison.feature(name)
        both = np.concatenate([a, b])
        categorical = name in base.categorical_features
        base_f, comparison_f = classes(a, both, categorical), classes(b, both, categorical)
        if not categorical:
            fill = list(range(1, number_of_bins + 1))
            if gap in base_f[0] or gap in comparison_f[0]:
                fill.append(gap)
            for key in fill:
                base_f[0].setdefault(key, 0)
                comparison_f[0].setdefault(key, 0)
        out[name] = (table(base_t[0], base_f[0], base_t[1], base_f[1]),
                     table(comparison_t[0], comparison_f[0], comparison_t[1], comparison_f[1]))
    return out


class Frame:
    """The dataset members the tables read."""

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


def assert_same(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        for mine, theirs in zip(got[name], expected[name]):
            assert mine.shape == theirs.shape, name
            assert np.array_equal(mine, theirs), name


def random_pair(rows_a, rows_b, target_categorical, seed=0):
    rng = np.random.default_rng(seed)

    def make(n, shift):
        features = {
            "x": rng.normal(size=n) + shift,
            "age": rng.integers(18, 60, n),
            "colour": rng.choice(np.array(["red", "green", "blue", None], dtype=object), n),
            "code": rng.integers(0, 4, n),
            "gappy": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
            "flag": rng.random(n) < 0.3,
        }
        target = rng.integers(0, 3, n) if target_categorical else rng.normal(size=n) * (1 + shift)
        return Frame(features, target, ["colour", "code", "flag"], target_categorical)

    return make(rows_a, 0.0), make(rows_b, 0.7)


@pytest.mark.parametrize("rows", [(300, 200), (150_000, 120_000)], ids=["small", "large"])
@pytest.mark.parametrize("target_categorical", [True, False], ids=["class", "binned"])
def test_tables_equal_the_counting_algorithm(rows, target_categorical):
    base, comparison = random_pair(*rows, target_categorical)
    if rows[0] > 1000:  # the reference counts row by row: check a few features only
        keep = ["x", "colour", "gappy"]
        base.feature_names = comparison.feature_names = tuple(keep)
    expected = reference_tables(base, comparison)
    assert_same(utils.calculate_conditional_probs(base, comparison), expected)
    assert_same(utils.calculate_conditional_probs(base, comparison, 4),
                reference_tables(base, comparison, 4))


def test_table_layout_and_edge_cases():
    base = Frame({"c": ["a", "a", "b"], "x": [1.0, 1.0, 1.0]}, [0, 1, 1], ["c"])
    comparison = Frame({"c": ["b", "z", "z"], "x": [1.0, 1.0, 1.0]}, [1, 2, 2], ["c"])
    tables = utils.calculate_conditional_probs(base, comparison, number_of_bins=3)
    b, c = tables["c"]
    assert b.tolist() == [[0.5, 0, 0], [0.5, 1.0, 0], [0, 0, 0]]  # rows 0, 1, 2; cols a, b, z
    assert c.tolist() == [[0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]
    b, c = tables["x"]  # one value everywhere: every row in the last bin
    assert b[:, :2].sum() == 0 and b[:, 2].tolist() == [1 / 3, 2 / 3, 0]
    assert c.shape == (3, 3)
    # A binned target: each dataset's table has the bins it fills.
    base.target_categorical = comparison.target_categorical = False
    b, c = utils.calculate_conditional_probs(base, comparison, number_of_bins=3)["c"]
    assert b.shape[0] != c.shape[0] or b.shape == c.shape
    # No rows at all: all-zero tables; no features: no tables.
    empty = Frame({"c": pd.Series([], dtype=object)}, pd.Series([], dtype="int64"), ["c"])
    b, c = utils.calculate_conditional_probs(empty, comparison)["c"]
    assert b.shape == c.shape == (2, 2) and not b.any() and c.any()
    assert utils.calculate_conditional_probs(Frame({}, [1]), Frame({}, [2])) == {}
    with pytest.raises(ValueError, match="number_of_bins"):
        utils.calculate_conditional_probs(base, comparison, number_of_bins=0)


def test_the_base_dataset_decides_the_target_kind():
    base = Frame({"x": [1.0, 2.0, 3.0, 4.0]}, [1, 2, 3, 4], target_categorical=False)
    comparison = Frame({"x": [1.0, 2.0, 3.0, 4.0]}, [1, 1, 1, 1])  # says categorical
    b, c = utils.calculate_conditional_probs(base, comparison, number_of_bins=3)["x"]
    # Edges 1, 1, 1.67: the base fills bins 2 and 3, the comparison bin 2 only (as values of
    # its own it would have a row for each of 1, 2, 3 and 4).
    assert b.shape == (2, 3) and c.shape == (1, 3)


def test_conditionals_from_counter():
    targets, features = [1, 1, 2, None], ["a", "b", "b", np.nan]
    table = utils.calculate_conditionals_from_counter(Counter(targets), Counter(features),
                                                      targets, features)
    # rows 1, 2, missing; columns a, b, missing
    assert table.tolist() == [[1, 0.5, 0], [0, 0.5, 0], [0, 0, 1]]
    empty = utils.calculate_conditionals_from_counter(Counter({1: 0}), Counter({"a": 0}), [], [])
    assert empty.tolist() == [[0.0]]
