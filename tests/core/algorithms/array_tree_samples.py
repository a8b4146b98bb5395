"""Frames and helpers shared by the tests of the scoring trees over feature tables."""

import math

import numpy as np
import pandas as pd


def features(n, seed, text=True, missing=False):
    """Whole numbers, rounded reals with ties, few-valued whole numbers and (with `text`) a text
    column that makes the frame's table generic; with `missing`, NaN incomes and (with `text`)
    missing cities."""
    rng = np.random.default_rng(seed)
    frame = {"age": rng.integers(18, 80, n), "income": rng.normal(50, 10, n).round(1),
             "grade": rng.integers(1, 4, n)}
    if text:
        cities = ["Paris", "Rome", "Oslo"] + ([None] if missing else [])
        frame["city"] = rng.choice(np.array(cities, dtype=object), n)
    if missing:
        frame["income"][::13] = np.nan
    return pd.DataFrame(frame)


# Frames of every kind of table: (text column, missing values).
KINDS = {"numbers": (False, False), "numbers with NaN": (False, True), "text": (True, False),
         "text with missing": (True, True)}


def in_region(frame):
    """The planted region: Rome above 50."""
    return ((frame["city"] == "Rome") & (frame["age"] > 50)).to_numpy()


def same(a, b):
    """Equal scores of the same type (NaN equal to NaN)."""
    if a is None or b is None:
        return a is b
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b) and type(a) is type(b)
    return a == b and type(a) is type(b)


def assert_same_trees(kernel, interpreter):
    """Both trees grew the same nodes with the same scores, bit for bit."""
    assert len(kernel.nodes) == len(interpreter.nodes)
    for a, b in zip(kernel.nodes, interpreter.nodes):
        assert a.segment_name == b.segment_name and a.number_of_samples == b.number_of_samples
        assert same(a.score, b.score), (a.segment_name, a.score, b.score)


def counting(cls):
    """A subclass that counts the candidates scored from histograms and by score_split."""

    class Counting(cls):
        histogram_calls = 0
        split_calls = 0

        def score_split_histograms(self, *args):
            type(self).histogram_calls += len(args[3])
            return super().score_split_histograms(*args)

    Counting.__name__ = cls.__name__
    return Counting


def interpreted(cls):
    """A subclass that declines the histogram road, so every candidate takes score_split."""

    class Interpreted(cls):
        def split_histogram_codes(self):
            return None

    Interpreted.__name__ = cls.__name__
    return Interpreted
