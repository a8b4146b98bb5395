"""Datasets and small concrete trees shared by the tests of the trees over datasets."""

import numpy as np
import pandas as pd

from tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree import TamrixBaseDecisionTree
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def simple(frame, label="y", **kwargs):
    """A pandas dataset of the frame, every row a validation row, not recorded anywhere."""
    kwargs.setdefault("train_valid_test_splits", (0, 1, 0))
    return SimpleDatasetBuilder.dataset(frame, label=label, register_creation=False, **kwargs)


def biased(frame, label="y", bias_params=None, **kwargs):
    kwargs.setdefault("train_valid_test_splits", (0, 1, 0))
    return BiasDatasetBuilder.dataset(frame, label=label, bias_params=bias_params,
                                      register_creation=False, **kwargs)


def people(n=600, seed=0):
    """Text, whole-number and real features, a 0/1 feature `flag` and a 0/1 target."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "city": rng.choice(["Paris", "Rome", "O'Hare"], n),
        "age": rng.integers(18, 80, n),
        "income": rng.normal(50, 10, n).round(3),
        "flag": rng.integers(0, 2, n),
        "y": rng.integers(0, 2, n),
    })


class Share(TamrixBaseDecisionTree):
    """Scores a condition by the share of its rows whose feature `flag` is 1, asking the
    dataset for every count; records the candidates it scored. Never splits on `flag`."""

    def __init__(self, x, **kwargs):
        kwargs.setdefault("split_on_features", [f for f in x.feature_names if f != "flag"])
        super().__init__(x, **kwargs)
        self.scored = []

    def share(self, condition):
        rows = self.x.filter_count(condition, self.dataset_segment)
        hit = "`flag` == 1"
        hits = self.x.filter_count(f"{condition} and {hit}" if condition else hit,
                                   self.dataset_segment)
        return hits / rows if rows else None

    def calculate_score(self, anode):
        return self.share(anode.x_mask)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        clause = f"`{split_feature}` {split_symbol} " + (
            repr(split_value) if isinstance(split_value, str) else str(split_value))
        left = f"{anode.x_mask} and {clause}" if anode.x_mask else clause
        right = f"{anode.x_mask} and not {clause}" if anode.x_mask else f"not {clause}"
        rows = (self.x.filter_count(left, self.dataset_segment),
                self.x.filter_count(right, self.dataset_segment))
        self.scored.append((split_feature, split_symbol, split_value))
        if min(rows) < 2:
            return rows, None, (None, None), None
        scores = self.share(left), self.share(right)
        return rows, None, scores, max(scores)
