"""Frames shared by the decision-tree tests."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def mixed():
    """A frame of text (with missing values), whole numbers and reals (with NaN), and labels
    whose predictions are wrong where `colour` is "red"."""
    rng = np.random.default_rng(3)
    n = 120
    colour = rng.choice(np.array(["red", "green", "blue", None], dtype=object), n)
    size = rng.normal(size=n)
    size[::17] = np.nan
    x = pd.DataFrame({"colour": colour, "grade": rng.integers(1, 4, n), "size": size})
    label = rng.integers(0, 2, n)
    prediction = np.where(colour == "red", 1 - label, label)
    return x, pd.DataFrame({"label": label, "prediction": prediction})
