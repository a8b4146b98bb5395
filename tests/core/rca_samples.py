"""Frames with a planted problem, shared by the tests of the root-cause pipelines and scans.

Every frame has a text feature `city`, a whole-number `age` and a real `income`; the planted
region is always `city` "b" with `age` above 60 (about a ninth of the rows)."""

import numpy as np
import pandas as pd

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def features(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "city": rng.choice(["a", "b", "c"], n),
        "age": rng.integers(18, 80, n),
        "income": rng.normal(50, 10, n).round(2),
    })


def planted(frame):
    return (frame["city"] == "b") & (frame["age"] > 60)


def city_b(frame):
    return frame["city"] == "b"


def names_planted_region(rule):
    """A rule over both planted features that selects the planted region."""
    return '"b"' in rule and "`age`" in rule and "`city`" in rule


def low_accuracy(n=3000, seed=0):
    """Target `y` (income above 50); predictions `p` right everywhere but wrong in the planted
    region, as `PlantedModel` predicts them."""
    frame = features(n, seed)
    frame["y"] = (frame["income"] > 50).astype(int)
    frame["p"] = PlantedModel().predict(frame)
    return frame


class PlantedModel:
    """Predicts the target of `low_accuracy` from the features, wrongly in the planted region."""

    def predict(self, x):
        right = (x["income"] > 50).to_numpy()
        return np.where(planted(x).to_numpy(), ~right, right).astype(int)


def simple(frame, label="y", register=False, **kwargs):
    """A pandas dataset with every row a validation row."""
    kwargs.setdefault("train_valid_test_splits", (0, 1, 0))
    return SimpleDatasetBuilder.dataset(frame, label=label, register_creation=register, **kwargs)


BIAS = dict(protected="sex", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
            negative_outcome_label=0)


def biased(n=3000, seed=0):
    """Predictions `p` favour the privileged group only in the planted region."""
    frame = features(n, seed)
    rng = np.random.default_rng(seed + 2)
    frame["sex"] = rng.choice(["m", "f"], n)
    frame["y"] = rng.integers(0, 2, n)
    favoured = planted(frame) & (frame["sex"] == "m")
    shunned = planted(frame) & (frame["sex"] == "f")
    frame["p"] = np.where(favoured, 1, np.where(shunned, 0, frame["y"]))
    return frame


def bias_dataset(frame, register=False, prediction="p"):
    return BiasDatasetBuilder.dataset(frame, label="y", prediction=prediction,
                                      bias_params=BiasParams(**BIAS),
                                      train_valid_test_splits=(0, 1, 0),
                                      register_creation=register)


def drifted(n=1500, seed=0):
    """Base and comparison frames of the same rows, except that the comparison's incomes are 40
    higher in the city "b"."""
    base = features(n, seed)
    base["y"] = np.random.default_rng(seed + 3).integers(0, 2, n)
    comparison = base.copy()
    comparison.loc[comparison["city"] == "b", "income"] += 40
    return base, comparison


def share_in(frame, rule, region):
    """The share of the rule's rows that lie in the region (a mask over the frame)."""
    rows = frame if rule == "all" else frame.query(rule)
    return region[rows.index].mean()


def target_drifted(n=3000, seed=0, target="y"):
    """A text target, a coin flip in the base frame; in the comparison frame of the same rows it
    is "yes" throughout the planted region."""
    base = features(n, seed)
    base[target] = np.random.default_rng(seed + 3).choice(["yes", "no"], n)
    comparison = base.copy()
    comparison.loc[planted(comparison), target] = "yes"
    return base, comparison


def concept_drifted(n=3000, seed=0):
    """A text target `y` that follows `income` in both frames of the same rows, except that the
    comparison turns the relation round for the city "b"."""
    base = features(n, seed)
    rich = base["income"] > 50
    base["y"] = np.where(rich, "yes", "no")
    comparison = base.copy()
    comparison["y"] = np.where((comparison["city"] == "b") ^ rich, "yes", "no")
    return base, comparison


def record_constructions(monkeypatch, cls):
    """The keyword arguments of every construction of `cls` while the test runs."""
    calls = []
    original = cls.__init__

    def spy(self, *args, **kwargs):
        calls.append(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", spy)
    return calls
