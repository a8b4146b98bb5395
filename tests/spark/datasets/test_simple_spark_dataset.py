"""The simple Spark dataset: checksum texts, derived datasets, column comparison and the
prediction cache."""

import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment

ALL, TRAINING, VALIDATION, TESTING = list(DatasetSegment)
SCHEMA = "uid long, age int, city string, label int, pred int"
ROLES = dict(feature_names=["uid", "age", "city", "pred"], categorical_features=["city", "pred"],
             continuous_features=["age"], id_features=["uid"])
TRAIN = [(1, 30, "Boston", 1, 1), (2, 40, "Austin", 0, 1), (3, 50, "Boston", 1, 0)]
VALID = [(4, 35, "Austin", 0, 0), (5, 45, "Boston", 1, 1)]
TEST = [(6, 60, "Denver", 0, 1)]


@pytest.fixture(scope="module")
def mod(spark):
    from tamrix_helmsy.spark.datasets import simple_spark_dataset
    return simple_spark_dataset


@pytest.fixture(scope="module")
def frames(spark):
    return tuple(spark.createDataFrame(rows, SCHEMA) for rows in (TRAIN, VALID, TEST))


@pytest.fixture(scope="module")
def ds(mod, frames):
    return mod.SimpleSparkDataset(*frames, target_name="label", prediction_name="pred",
                                  name="loans", **ROLES)


@pytest.mark.parametrize("hashes, texts, overall", [
    ((-1, 255, 0), ("ffffffffffffffff", "00000000000000ff", "0000000000000000"),
     "00000000000000fe"),
    ((2**63 - 1, 1, 0), ("7fffffffffffffff", "0000000000000001", "0000000000000000"),
     "8000000000000000"),
    ((-1, -1, -1), ("ffffffffffffffff",) * 3, "fffffffffffffffd"),
], ids=["minus-one-and-255", "sum-wraps-past-63-bits", "three-minus-ones"])
def test_checksum_texts(mod, frames, monkeypatch, hashes, texts, overall):
    values = iter(hashes)
    monkeypatch.setattr(mod, "hash_df", lambda df: next(values))
    d = mod.SimpleSparkDataset(*frames, target_name="label", prediction_name="pred", **ROLES)
    assert list(d.checksum) == ["training_data", "validation_data", "testing_data"]
    assert tuple(d.checksum.values()) == texts and d.overall_checksum == overall


def test_real_checksums_and_algorithmic_datasets(mod, ds, frames, monkeypatch):
    from tamrix_helmsy.spark.datasets.utils import hash_df
    assert ds.checksum["training_data"] == format(hash_df(frames[0]) & (2**64 - 1), "016x")
    only_training = mod.SimpleSparkDataset(frames[0], target_name="label",
                                           prediction_name="pred", **ROLES)
    assert only_training.checksum["validation_data"] == "0" * 16
    assert only_training.overall_checksum == only_training.checksum["training_data"] != "0" * 16

    def refuse(df):
        raise AssertionError("a derived dataset is not hashed")

    monkeypatch.setattr(mod, "hash_df", refuse)
    derived = mod.SimpleSparkDataset(*frames, target_name="label", prediction_name="pred",
                                     is_algorithmic=True, **ROLES)
    assert set(derived.checksum.values()) == {"0" * 16} and derived.overall_checksum == "0" * 16
    with pytest.raises(ValueError, match="No feature names specified."):
        mod.SimpleSparkDataset()


def test_filter_of_a_dataset_with_predictions(mod, ds):
    # The source has a prediction column: the derived dataset has none, in its roles or frames.
    d = ds.filter("age > 32")
    assert isinstance(d, mod.SimpleSparkDataset)
    assert d.name == "loans|age > 32" and d.history is ds.history
    assert d.prediction_name is None and not d.has_predictions
    assert d.overall_checksum == "0" * 16 and set(d.checksum.values()) == {"0" * 16}
    assert d.feature_names == ("age", "city") and d.id_feature_names == ("uid",)
    assert d.categorical_features == ("city",) and d.target_name == "label"
    assert "pred" not in d._training_data.columns
    assert (d.number_of_training_samples, d.number_of_validation_samples,
            d.number_of_testing_samples) == (2, 2, 1)
    assert d.get_predictions_cache() is None


@pytest.mark.parametrize("segment, counts", [
    (TRAINING, (2, 0, 0)), (VALIDATION, (0, 2, 0)), (TESTING, (0, 0, 1)),
], ids=["training", "validation", "testing"])
def test_filter_by_segment_leaves_empty_splits_with_the_columns(ds, segment, counts):
    d = ds.filter("age > 32", segment)
    assert (d.number_of_training_samples, d.number_of_validation_samples,
            d.number_of_testing_samples) == counts
    assert d._validation_data.columns == d._training_data.columns == ["uid", "age", "city",
                                                                        "label"]


def test_filter_with_an_unknown_segment_has_no_split(ds):
    with pytest.raises(ValueError, match="Expected training, validation or test data."):
        ds.filter("age > 32", "nothing")


def test_compare_feature(mod, spark):
    def one(values, target=None):
        rows = [(v, t) for v, t in zip(values, target or values)]
        return mod.SimpleSparkDataset(spark.createDataFrame(rows, "x int, y int"),
                                      feature_names=["x"], continuous_features=["x"],
                                      target_name="y")

    base = one([1, 1, 2])
    assert base.compare_feature(one([2, 1, 1]), "x")
    assert not base.compare_feature(one([1, 2, 2]), "x")
    assert not base.compare_feature(one([1, 2]), "x")
    assert not base.compare_feature(one([1, 1, 2], [1, 1, 3]), "y")


def test_prediction_cache(ds, spark):
    assert ds.get_predictions_cache() is None
    first = spark.createDataFrame([(0.2, 1), (0.9, 0)], "score double, label int")
    ds.cache_predictions(first, "score", "")
    cache = ds.get_predictions_cache()
    assert cache.get_data() is cache._cache and cache.get_data().count() == 2
    assert cache.get_data("score > 0.5").count() == 1
    assert (cache.get_target("x"), cache.get_predicted("x"), cache.get_protected()) == (
        "label", "score", None)
    second = spark.createDataFrame([(0.7, 1), (0.8, 0), (0.1, 1)], "p double, label int")
    ds.cache_predictions(second, "p", "p > 0.5")
    assert ds.get_predictions_cache() is cache and cache.get_predicted() == "p"
    assert cache.get_data().count() == 2
    assert not first.is_cached  # the replaced frame leaves Spark's cache
