"""The split search: candidates, scoring, the greedy rule and the histogram road."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from tree_samples import Accuracy, HistogramAccuracy

from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode


class Numpy(Accuracy):
    """Replaces the accessor (by delegating to it), so the search takes the interpreter's road."""

    def get_x_masked_feature(self, anode, afeature=None):
        return super().get_x_masked_feature(anode, afeature)


class Recorder(Accuracy):
    """Records the candidates and scores them by a pattern, so that the best split varies."""

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.scored.append((split_feature, split_symbol, split_value))
        return float(len(self.scored) % 7)


class RecorderNumpy(Recorder):
    def get_x_masked_feature(self, anode, afeature=None):
        return super().get_x_masked_feature(anode, afeature)


class Constant(Accuracy):
    """Scores every candidate the same, or as the table says."""

    def __init__(self, *args, table=None, default=0.4, **kwargs):
        super().__init__(*args, **kwargs)
        self.table, self.default = table or {}, default

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.scored.append((split_feature, split_symbol, split_value))
        return self.table.get((split_feature, split_value), self.default)


def root(n):
    return TreeNode(np.ones(n, dtype=bool))


def search(cls, x, node=None, **kwargs):
    y = pd.DataFrame({"label": np.arange(len(x)) % 2, "prediction": np.arange(len(x)) % 3 % 2})
    tree = cls(x, y, **kwargs)
    best = tree.find_best_split(node if node is not None else root(len(x)))
    return tree, best


def text(values):
    """Exact texts of the scored candidates: repr keeps every bit and the value's type."""
    return [(f, s, repr(v)) for f, s, v in values]


# Both roads agree -----------------------------------------------------------------------------


def random_frame(rng, n, generic):
    columns = {"real": rng.normal(size=n) * 10.0 ** rng.integers(-3, 6),
               "coarse": np.round(rng.normal(size=n), 1) + 0.0,
               "whole": rng.integers(-9, 9, n) * 10 ** int(rng.integers(0, 18))}
    columns["real"][rng.random(n) < 0.1] = np.nan
    if generic:
        columns["word"] = rng.choice(np.array(["a", "b", 'q"\\', None, np.nan], dtype=object), n)
    return pd.DataFrame(columns)


@pytest.mark.parametrize("seed", range(16))
def test_kernel_and_numpy_roads_give_the_same_candidates_and_split(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 2500))
    x = random_frame(rng, n, generic=seed % 2 == 1)
    categorical = [c for c in ("coarse", "whole", "word") if c in x.columns]
    continuous = ["real", "coarse", "whole"]
    mask = rng.random(n) < rng.uniform(0.2, 1.0)
    options = dict(categorical=categorical, continuous=continuous,
                   min_samples=int(rng.integers(1, max(2, n // 2) + 1)))
    kernel, kernel_best = search(Recorder, x, TreeNode(mask), **options)
    numpy_, numpy_best = search(RecorderNumpy, x, TreeNode(mask), **options)
    assert text(kernel.scored) == text(numpy_.scored)
    assert repr(kernel_best) == repr(numpy_best)
    # Only the tree whose accessor is the library's own read typed columns.
    assert "_split_columns" in vars(kernel) and "_split_columns" not in vars(numpy_)


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(size=5000),
    np.random.default_rng(2).integers(-2**62, 2**62, 777),
    np.random.default_rng(3).exponential(size=333) * 1e-300,
    np.repeat(np.arange(7.0), 91),
    np.random.default_rng(4).normal(size=60_000),
    np.concatenate([np.random.default_rng(5).normal(size=20_000), [1e300, -1e300, 7e299]]),
    np.concatenate([np.random.default_rng(6).exponential(size=9_000), [np.inf, -np.inf]]),
    np.repeat(np.arange(5.0), 3_000),
    np.random.default_rng(7).integers(0, 10**6, 30_000),
    np.random.default_rng(8).integers(-2**62, 2**62, 9_000),
], ids=["normal", "huge-integers", "tiny", "ties", "large", "outliers", "infinities",
        "large-ties", "large-integers", "large-huge-integers"])
def test_thresholds_are_numpys_linear_quantiles_bit_for_bit(values):
    x = pd.DataFrame({"v": values})
    tree, _ = search(Accuracy, x, continuous=["v"], categorical=[])
    step = max(0.01, 2 / len(values))
    levels = [i * step for i in range(1, int(math.floor(1 / step)))]
    expected = np.unique(np.quantile(values, levels))
    assert [v for _, _, v in tree.scored] == list(expected)
    assert [v.hex() for _, _, v in tree.scored] == [float(v).hex() for v in expected]


@pytest.mark.parametrize("values", [np.random.default_rng(9).normal(size=9_999),
                                    np.r_[np.zeros(4_000), np.ones(6_000)],
                                    np.random.default_rng(10).integers(0, 50, 8_192)],
                         ids=["median", "mean", "whole-median"])
def test_large_nodes_fall_back_to_numpys_median_or_mean(values):
    x = pd.DataFrame({"v": values})
    tree, _ = search(Accuracy, x, continuous=["v"], categorical=[], min_samples=len(values) - 1)
    median = np.median(values)
    expected = np.mean(values) if median == np.max(values) else median
    assert [v.hex() for _, _, v in tree.scored] == [float(expected).hex()]


@pytest.mark.parametrize("rows, min_samples, levels", [
    (1000, 2, 99), (30, 2, 14), (10, 3, 2), (4, 2, 1), (3, 2, 0), (5, 9, 0)],
    ids=["floor-step", "rows-30", "rows-10", "rows-4", "rows-3", "min-above-rows"])
def test_quantile_levels(rows, min_samples, levels, caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"v": np.arange(rows, dtype=float)})
    search(Accuracy, x, continuous=["v"], categorical=[], min_samples=min_samples)
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Quantiles = ")]
    assert len(eval(logged[0][len("Quantiles = "):])) == levels


@pytest.mark.parametrize("values, thresholds, issues", [
    ([1.0, 2.0, 3.0, 4.0], [2.5], False),
    ([1.0, 1.0, 2.0], [1.0], False),
    ([1.0, 2.0, 2.0], [5 / 3], True),
    ([1.0, np.nan, 2.0, 2.0], [5 / 3], True),
], ids=["half-level", "median", "median-at-maximum", "missing-left-out"])
def test_small_nodes_fall_back_to_the_median_or_mean(values, thresholds, issues, caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"v": values})
    for cls in (Accuracy, Numpy):
        caplog.clear()
        min_samples = 3 if len(values) == 4 and np.isnan(values).any() else 2
        tree, _ = search(cls, x, continuous=["v"], categorical=[], min_samples=min_samples)
        assert [v for _, _, v in tree.scored] == thresholds
        logged = [r.getMessage() for r in caplog.records]
        assert any(m.startswith("Split Issues on v = Counter(") for m in logged) is issues


# Candidates, the greedy rule and its messages -------------------------------------------------


def test_categorical_candidates_in_ascending_order(caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"c": ["b", "a", "b", "c"]})
    tree, best = search(Constant, x, categorical=["c"], continuous=[])
    assert tree.scored == [("c", "==", "a"), ("c", "==", "b"), ("c", "==", "c")]
    assert best == ("c", "a", 0.4)
    assert [r.getMessage() for r in caplog.records] == [
        'Testing split on categorical colummn "c"', "\"c\" split values =  ['a', 'b', 'c']",
        "Split Score = 0.4", 'Previous Best Split "None"', "Split Score = 0.4",
        "Split Score = 0.4", "Best Split \"('c', 'a', 0.4)\""]


def test_single_valued_and_unsplittable_features(caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"c": ["a"] * 4, "v": [2.0] * 4, "other": [1.0, 2.0, 3.0, 4.0]})
    tree, best = search(Constant, x, categorical=["c"], continuous=["v"])
    assert best is None and tree.scored == []
    assert [r.getMessage() for r in caplog.records] == [
        'Testing split on categorical colummn "c"', "\"c\" split values =  ['a']", "No split",
        'Best Split "None"', "Testing split on continuous colummn v", "No split",
        'Best Split "None"', 'Best Split "None"']
    caplog.clear()
    assert search(Constant, x, categorical=["c"], continuous=["v"],
                  split_on_features=[])[1] is None
    assert caplog.records == []


@pytest.mark.parametrize("maximize, table, expected", [
    (True, {}, ("a", 1, 0.4)),
    (True, {("b", 2): 0.9}, ("b", 2, 0.9)),
    (False, {("b", 2): 0.1, ("a", 2): 0.1}, ("a", 2, 0.1)),
], ids=["ties-keep-the-first", "larger-wins", "smaller-wins-first-on-ties"])
def test_the_strict_greedy_rule(maximize, table, expected):
    x = pd.DataFrame({"a": [1, 2, 1, 2], "b": [1, 2, 2, 1]})
    _, best = search(Constant, x, categorical=["a", "b"], continuous=[], maximize=maximize,
                     table=table)
    assert best == expected


def test_missing_scores_never_win_and_a_first_nan_stays(caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"a": [1, 2, 1, 2]})
    _, best = search(Constant, x, categorical=["a"], continuous=[], default=None)
    assert best is None and "Previous Best Split" not in caplog.text
    _, best = search(Constant, x, categorical=["a"], continuous=[],
                     table={("a", 1): float("nan"), ("a", 2): 0.9})
    assert best[1] == 1 and math.isnan(best[2])


def test_better_split_score():
    x = pd.DataFrame({"a": [1, 2]})
    tree, _ = search(Constant, x, categorical=["a"], continuous=[])
    assert not tree.better_split_score(None, None) and tree.better_split_score(0.1, None)
    assert not tree.better_split_score(None, 0.1) and not tree.better_split_score(0.2, 0.2)
    tree.maximize = False
    assert tree.better_split_score(0.1, 0.2)


def test_features_of_both_kinds_are_categorical_and_of_neither_add_nothing(caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"both": [1.0, 2.0, 1.0, 2.0], "none": [1.0, 2.0, 3.0, 4.0]})
    tree, _ = search(Constant, x, categorical=["both"], continuous=["both"])
    assert {s for _, s, _ in tree.scored} == {"=="}
    assert caplog.records[-1].getMessage().startswith("Best Split")


def test_debug_texts_are_built_only_when_debug_logging_is_on(caplog):
    class Loud:
        def __init__(self, v):
            self.v = v

        def __lt__(self, other):
            return self.v < other.v

        def __eq__(self, other):
            return self.v == other.v

        def __hash__(self):
            return hash(self.v)

        def __repr__(self):
            raise AssertionError("a debug text was built")

        __str__ = __repr__

    x = pd.DataFrame({"c": [Loud(1), Loud(2), Loud(1), Loud(2)]})
    caplog.set_level(logging.INFO)
    _, best = search(Constant, x, categorical=["c"], continuous=[])
    assert best[1].v == 1
    caplog.set_level(logging.DEBUG)
    with pytest.raises(AssertionError, match="debug text"):
        search(Constant, x, categorical=["c"], continuous=[])


# Missing values ------------------------------------------------------------------------------


def test_missing_values_never_become_candidates():
    x = pd.DataFrame({"word": ["b", None, "a", np.nan, "b", pd.NA],
                      "real": [np.nan, 1.0, 2.0, 3.0, np.nan, 4.0]})
    for cls in (Constant, Numpy):
        tree, _ = search(cls, x, categorical=["word"], continuous=["real"], min_samples=2)
        assert [v for f, _, v in tree.scored if f == "word"] == ["a", "b"]
        thresholds = [v for f, _, v in tree.scored if f == "real"]
        assert thresholds and all(np.isfinite(thresholds))


# The histogram road --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["text", "numbers"])
def test_histograms_score_like_the_scoring_hook(mixed, kind):
    x, y = mixed
    if kind == "numbers":
        x = x.assign(colour=x["colour"].map({"red": 1.0, "green": 2.0, "blue": 3.0}))
    options = dict(categorical=["colour", "grade"], continuous=["size"], maximize=False,
                   min_samples=5)
    per_candidate = Accuracy(x, y, **options)
    batched = HistogramAccuracy(x, y, **options)
    node = root(len(x))
    assert batched.find_best_split(node) == per_candidate.find_best_split(node)
    assert batched.scored == []  # score_split was never called
    features = [h[0] for h in batched.histograms]
    assert features == ["colour", "grade", "size"]
    colour = batched.histograms[0]
    values = x["colour"].to_numpy()
    correct = y["label"].to_numpy() == y["prediction"].to_numpy()
    codes = y["label"].to_numpy() * 2 + y["prediction"].to_numpy()
    for k, value in enumerate(colour[2]):
        left = values == value
        assert colour[3].left_rows[k] == left.sum() and colour[3].right_rows[k] == (~left).sum()
        assert colour[3].left[k].tolist() == np.bincount(codes[left], minlength=4).tolist()
        assert colour[3].right[k].tolist() == np.bincount(codes[~left], minlength=4).tolist()
    assert colour[3].y_left is None and correct.any()


def test_a_hook_replaced_in_python_is_called_per_candidate(mixed):
    x, y = mixed

    class Replaced(HistogramAccuracy):
        def score_split_continuous(self, anode, split_value, split_feature):
            return super().score_split_continuous(anode, split_value, split_feature)

    tree = Replaced(x, y, categorical=["colour"], continuous=["size"], maximize=False)
    tree.find_best_split(root(len(x)))
    assert [h[0] for h in tree.histograms] == ["colour"]
    assert {f for f, _, _ in tree.scored} == {"size"}


def test_disjoint_trees_get_the_comparison_rows_histograms():
    x = pd.DataFrame({"c": ["a", "b", "a", "b", "a"], "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    y = pd.DataFrame({"c": ["b", "a", "z", None], "v": [9.0, 0.5, 2.0, np.nan]})

    class Drift(HistogramAccuracy):
        def split_histogram_codes(self):
            self.histograms = []
            return np.zeros(5, dtype=int), np.array([0, 1, 1, 0]), 2

        def score_split_histograms(self, anode, split_feature, split_symbol, split_values,
                                   histograms):
            self.histograms.append((split_feature, split_symbol, list(split_values), histograms))
            return [0.0] * len(split_values)

    tree = Drift(x, y, categorical=["c"], continuous=["v"], disjoint_mask=True, min_samples=2)
    tree.find_best_split(TreeNode(np.ones(5, dtype=bool), np.ones(4, dtype=bool)))
    by_feature = {h[0]: h for h in tree.histograms}
    c = by_feature["c"][3]
    assert by_feature["c"][2] == ["a", "b"]
    assert c.y_left_rows.tolist() == [1, 1] and c.y_right_rows.tolist() == [3, 3]
    assert c.y_left.tolist() == [[0, 1], [1, 0]] and c.y_right.tolist() == [[2, 1], [1, 2]]
    v = by_feature["v"][3]
    thresholds = by_feature["v"][2]
    assert v.y_left_rows.tolist() == [int(((y["v"] <= t)).sum()) for t in thresholds]


@pytest.mark.parametrize("codes, message", [
    (np.array([0, 1, 4, 0, 0]), "the code of row 2 of x is outside range"),
    (np.array([0, 1]), "one code per row of x"),
], ids=["out-of-range", "wrong-length"])
def test_histogram_codes_are_checked(codes, message):
    x = pd.DataFrame({"c": ["a", "b", "a", "b", "a"]})

    class Bad(HistogramAccuracy):
        def split_histogram_codes(self):
            return codes, None, 4

    with pytest.raises(ValueError, match=message):
        search(Bad, x, categorical=["c"], continuous=[])


def test_a_searched_tree_still_copies_and_pickles(mixed):
    import copy
    import pickle

    x, y = mixed
    tree = Constant(x, y, categorical=["colour"], continuous=["size"])
    best = tree.find_best_split(root(len(x)))
    for twin in (copy.deepcopy(tree), pickle.loads(pickle.dumps(tree)), copy.copy(tree)):
        twin.scored = []
        assert twin.find_best_split(root(len(x))) == best
