"""Frames of the column kinds people load, shared by the anomaly-detection tests."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def mixed_frame():
    """Twelve rows of every column kind a user's frame holds, missing values included."""
    n = 12
    rng = np.random.default_rng(11)
    floats = rng.normal(size=n)
    floats[2] = np.nan
    floats[5] = 40.0
    return pd.DataFrame({
        "float": floats,
        "int": rng.integers(0, 9, n),
        "Int64": pd.array([1, 2, None, 4, 5, 6, 7, 8, 9, 10, 11, 500], dtype="Int64"),
        "Float64": pd.array([0.5, None] + list(rng.normal(size=n - 2)), dtype="Float64"),
        "boolean": pd.array([True, None, False] * 4, dtype="boolean"),
        "bool": [True, False, True, True] * 3,
        "category": pd.Categorical(["lo", "hi", None, "mid"] * 3, categories=["lo", "mid", "hi"],
                                   ordered=True),
        "mixed": ["a", 1, None, 2.5, np.nan, "b", 3, "c", None, "d", 4, "e"],
        "sex": ["female", "male"] * 6,
        "string": pd.array(["x", None, "y"] * 4, dtype="string"),
        "when": pd.to_datetime(["2021-03-01", None, "1700-06-01"] + ["2021-04-02"] * 9),
        "when_utc": pd.to_datetime(["2021-03-01"] * 11 + ["2200-01-01"]).tz_localize("UTC"),
        "huge": [1e300, -1e300, 5.0, 6.0, 7.0, 8.0, 9.0, 1e-300, 2.0, 3.0, 4.0, 5.0],
    })
