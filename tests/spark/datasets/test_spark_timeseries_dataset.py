"""SparkTimeSeriesDataset: stored roles, the frame hash in hexadecimal as checksum, and the id."""

import pytest


@pytest.fixture(scope="module")
def module(spark):
    import tamrix_helmsy.spark.datasets.base_spark_timeseries_dataset as module
    return module


def test_defaults_roles_and_checksums(module, spark):
    from tamrix_helmsy.spark.datasets.utils import hash_df
    data = spark.createDataFrame([(1, 2.0), (2, 3.5), (3, 1.0)], ["t", "v"])
    plain = module.SparkTimeSeriesDataset(data)
    assert (plain.name, plain.predictions, plain.time_identifier, plain.value_identifier,
            plain.id_identifier, plain.backend) == ("SparkTimeSeriesDataset", None, "timestamp",
                                                     "value", None, "SPARK_TIMESERIES")
    named = module.SparkTimeSeriesDataset(data.orderBy(data.v.desc()), "sales", data, "t", "v",
                                          "nope")
    assert (named.time_identifier, named.value_identifier, named.id_identifier) == ("t", "v",
                                                                                     "nope")
    expected = format(hash_df(data), "x")
    assert plain.overall_checksum == named.overall_checksum == expected
    assert plain.checksum() == {"full_data": expected}
    assert plain.id == "ts_" + expected[:8]
    assert callable(plain.checksum)


@pytest.mark.parametrize("hash_value, checksum, id_", [
    (0, "0", "ts_0"), (255, "ff", "ts_ff"), (-(2**40), "-10000000000", "ts_-1000000"),
], ids=["empty", "short", "negative"])
def test_checksum_texts(module, monkeypatch, spark, hash_value, checksum, id_):
    monkeypatch.setattr(module, "hash_df", lambda frame: hash_value)
    dataset = module.SparkTimeSeriesDataset(spark.createDataFrame([(1, 1.0)], ["t", "v"]))
    assert (dataset.overall_checksum, dataset.checksum(), dataset.id) == (
        checksum, {"full_data": checksum}, id_)


def test_an_empty_frame_checksums_to_zero(module, spark):
    dataset = module.SparkTimeSeriesDataset(spark.createDataFrame([], "t int, v double"))
    assert (dataset.overall_checksum, dataset.id) == ("0", "ts_0")
