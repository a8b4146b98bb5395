"""Fixtures of the step tests."""

import logging

import numpy as np
import pandas as pd
import pytest

from _step_kit import make_dataset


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
