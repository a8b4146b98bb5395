"""The packaged credit sample and a changed copy of it, as the base and the comparison dataset
of the per-feature scans."""

from types import SimpleNamespace

import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.utils import load_sample


def credit_frames():
    """The sample, and a copy with incomes shifted, one new region and two new purposes."""
    base = load_sample("credit_sample").drop(columns=["score"])
    changed = base.copy()
    changed["income"] = changed["income"] * 1.4 + 5000
    changed.loc[changed.index[:40], "region"] = "north-east"
    changed.loc[changed.index[40:60], "purpose"] = "holiday"
    changed.loc[changed.index[60:80], "purpose"] = "wedding"
    return base, changed


def build(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="approved", prediction="prediction",
                                        name=name)


@pytest.fixture(scope="module")
def credit_pair():
    base, changed = credit_frames()
    return build(base, "base"), build(changed, "changed")


@pytest.fixture
def snapshot_of():
    """Makes a snapshot of a base and a comparison dataset."""
    def make(dataset, comparison_dataset=None):
        return SimpleNamespace(dataset=dataset, comparison_dataset=comparison_dataset,
                               model=None, bias_params=None, name="snap")
    return make
