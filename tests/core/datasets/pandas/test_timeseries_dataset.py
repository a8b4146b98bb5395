"""The pandas time-series dataset: index check, generated id and the integer row checksum."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from tamrix_helmsy.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

INDEX = pd.date_range("2024-01-01", periods=5, freq="D")


@pytest.fixture
def series():
    return pd.Series([1.0, 2.5, 3.0, 4.0, 5.5], index=INDEX, name="sales")


def test_series_and_frame_share_the_checksum_and_keep_the_callers_objects(series):
    predictions = pd.Series([1, 2], name="other")  # never examined
    a = PandasTimeSeriesDataset(series, "sales", predictions)
    b = PandasTimeSeriesDataset(series.to_frame("renamed"), "sales")
    assert isinstance(a, AbstractTimeseriesDataset)
    assert type(a.overall_checksum) is int and a.overall_checksum == b.overall_checksum
    assert a.data is series and a.predictions is predictions and b.predictions is None
    # Row order and timestamps do not enter the checksum; values do.
    moved = pd.Series(series.values[::-1], index=INDEX + pd.Timedelta(days=3))
    assert PandasTimeSeriesDataset(moved, "m").overall_checksum == a.overall_checksum
    changed = series.copy()
    changed.iloc[0] = 9.0
    assert PandasTimeSeriesDataset(changed, "c").overall_checksum != a.overall_checksum
    # A later change by the caller shows through data but not through the checksum.
    series.iloc[0] = 100.0
    assert a.data.iloc[0] == 100.0 and a.overall_checksum == b.overall_checksum


@pytest.mark.parametrize("data", [
    pd.DataFrame({"ts": INDEX, "value": range(5)}),
    pd.Series(range(5)),
    pd.Series(range(5), index=pd.period_range("2024-01", periods=5, freq="M")),
], ids=["timestamps-in-a-column", "integer-index", "period-index"])
def test_rejects_data_without_a_datetime_index(data):
    with pytest.raises(ValueError) as error:
        PandasTimeSeriesDataset(data, "bad")
    assert str(error.value) == "'data' must be timeseries data with timeseries index"


def test_ids_and_given_values(series):
    generated = PandasTimeSeriesDataset(series, "sales")
    assert generated.id == f"ts_{abs(hash('sales'))}" and generated.id[3:].isdigit()
    assert PandasTimeSeriesDataset(series * 2, "sales").id == generated.id
    assert PandasTimeSeriesDataset(series, "").id == "ts_0"
    # Falsy values count as not given.
    falsy = PandasTimeSeriesDataset(series, "sales", dataset_id="", overall_checksum=0)
    assert falsy.id == generated.id and falsy.overall_checksum == generated.overall_checksum
    given = PandasTimeSeriesDataset(series, ["unhashable"], dataset_id="mine",
                                    overall_checksum="abc")
    assert (given.id, given.overall_checksum, given.name) == ("mine", "abc", ["unhashable"])


def test_empty_and_zone_aware_series():
    empty = PandasTimeSeriesDataset(pd.Series([], index=pd.DatetimeIndex([]), dtype=float), "e")
    assert empty.overall_checksum == 0
    aware = pd.Series([1.0, np.nan, 3.0], index=pd.date_range("2024-01-01", periods=3,
                                                             freq="h", tz="Europe/Berlin"))
    wide = pd.DataFrame({"a": [1, 2, 3], "b": ["x", None, "z"]}, index=aware.index)
    assert type(PandasTimeSeriesDataset(aware, "aware").overall_checksum) is int
    narrow = PandasTimeSeriesDataset(wide[["a"]], "w").overall_checksum
    assert PandasTimeSeriesDataset(wide, "w").overall_checksum != narrow
