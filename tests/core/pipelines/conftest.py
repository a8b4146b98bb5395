"""The packaged credit sample and a copy with shifted features and target, as the base and the
comparison dataset of the drift threshold pipelines."""

import numpy as np
import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.utils import load_sample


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
