"""Fixtures of the step and pipeline tests; the packaged credit sample and a copy with shifted
features and target, as the base and the comparison dataset of the drift threshold pipelines."""

import logging

import numpy as np
import pandas as pd
import pytest

from _step_kit import make_dataset
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.utils import load_sample


@pytest.fixture
def small_dataset():
    rng = np.random.default_rng(3)

    def split(n):
        x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 5, n)})
        y = pd.Series(rng.integers(0, 2, n), name="label")
        p = pd.Series(rng.choice(["m", "f"], n), name="gender")
        return x, y, p

    (xt, yt, pt), (xv, yv, pv) = split(60), split(40)
    return make_dataset(xt, yt, pt, xv, yv, pv, cont=["a"], target_name="label",
                        protected_name="gender", name="base")


@pytest.fixture
def records(caplog):
    """The (level, message) pairs logged by pipelines during the test."""
    caplog.set_level(logging.INFO)

    def read():
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name.startswith("tamrix_helmsy.core.pipelines.pipeline.")
                and r.getMessage() not in ("Starting pipeline", "Completed pipeline")]

    return read


def shifted_credit(base):
    """Incomes and ages shifted, and the approvals of the older half of the rows flipped on."""
    changed = base.copy()
    changed["income"] = changed["income"] * 1.4 + 5000
    changed["age"] = changed["age"] + 8
    older = changed["age"] > changed["age"].median()
    changed.loc[older, "approved"] = 1
    return changed


@pytest.fixture(scope="module")
def credit_drift_pair():
    base = load_sample("credit_sample").drop(columns=["score"])
    changed = shifted_credit(base)
    build = lambda frame, name: SimpleDatasetBuilder.dataset(  # noqa: E731
        frame, label="approved", prediction="prediction", name=name)
    return build(base, "base"), build(changed, "shifted")


@pytest.fixture
def rng():
    return np.random.default_rng(7)
