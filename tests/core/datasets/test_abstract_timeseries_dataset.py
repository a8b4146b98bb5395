"""The abstract time-series dataset: five abstract read-only members and one type parameter."""

from abc import ABC

import pytest

from tamrix_helmsy.core.datasets.abstract_timeseries_dataset import V, AbstractTimeseriesDataset

MEMBERS = ("data", "predictions", "overall_checksum", "id", "name")


def make_subclass(members):
    return type("Series", (AbstractTimeseriesDataset,),
                {name: property(lambda self, n=name: n) for name in members})


def test_contract():
    assert AbstractTimeseriesDataset.__abstractmethods__ == frozenset(MEMBERS)
    assert issubclass(AbstractTimeseriesDataset, ABC)
    assert AbstractTimeseriesDataset.__parameters__ == (V,)
    assert AbstractTimeseriesDataset.data.fget.__annotations__["return"] is V
    assert AbstractTimeseriesDataset.name.fget.__annotations__["return"] is str
    with pytest.raises(TypeError):
        AbstractTimeseriesDataset()
    with pytest.raises(TypeError):
        AbstractTimeseriesDataset[int, str]


def test_implementations_must_override_all_five():
    with pytest.raises(TypeError):
        make_subclass(MEMBERS[:4])()
    complete = make_subclass(MEMBERS)()
    assert complete.name == "name" and not hasattr(complete, "time_identifier")
    # The base bodies give None when reached.
    assert AbstractTimeseriesDataset.data.fget(complete) is None
