"""The bias Spark dataset: the protected column in every split, its role, derived datasets,
metric frames, segment columns, comparisons and the memoising prediction cache."""

import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment

ALL, TRAINING, VALIDATION, TESTING = list(DatasetSegment)
SCHEMA = "a int, b double, s string, y int, p int"
TRAIN = [(1, 0.5, "f", 1, 1), (2, 1.5, "m", 0, 1), (3, 2.5, "f", 1, 0)]
VALID = [(4, 3.5, "m", 0, 0), (5, 4.5, "f", 1, 1), (6, 5.5, "m", 1, 0)]
TEST = [(7, 6.5, "f", 0, 1)]
ROLES = dict(feature_names=["a", "b", "s", "p"], categorical_features=["s", "p"],
             continuous_features=["a", "b"])


@pytest.fixture(scope="module")
def mod(spark):
    from tamrix_helmsy.spark.datasets import bias_spark_dataset
    return bias_spark_dataset


@pytest.fixture(scope="module")
def frames(spark):
    return tuple(spark.createDataFrame(rows, SCHEMA) for rows in (TRAIN, VALID, TEST))


def make(mod, frames, **kw):
    args = dict(target_name="y", protected_name="s", prediction_name="p", name="credit", **ROLES)
    args.update(kw)
    return mod.BiasSparkDataset(*frames, **args)


@pytest.fixture(scope="module")
def ds(mod, frames):
    return make(mod, frames)


@pytest.fixture(scope="module")
def kept(mod, frames):
    return make(mod, frames, retain_protected_feature=True)


def test_protected_column_leaves_the_model_features_unless_retained(ds, kept):
    assert ds.get_restricted_features() == ("y", "p", "s")
    assert ds.feature_names == ("a", "b") and ds.features.columns == ["a", "b"]
    assert kept.get_restricted_features() == ("y", "p")
    assert kept.feature_names == ("a", "b", "s")
    assert ds.protected_name == "s" and ds.protected_validation.columns == ["s"]
    assert [r.s for r in ds.protected_training.collect()] == ["f", "m", "f"]
    assert len(ds.overall_checksum) == 16 and ds.overall_checksum != "0" * 16


def test_constructor_refusals(mod, frames, spark):
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        make(mod, frames, protected_name=None)
    with pytest.raises(ValueError, match=r"^Protected name not present in training data\.$"):
        make(mod, frames, protected_name="x")
    with pytest.raises(ValueError, match="is not a model feature"):
        make(mod, frames, protected_name="y")
    only = make(mod, (frames[0], None, None))
    assert only.checksum["validation_data"] == "0" * 16
    assert only.protected_validation.count() == 0


def test_metric_calculation_params(ds, kept):
    frame, prediction, target, excluded = ds.get_metric_calculation_params()
    assert frame.columns == ["a", "b", "y", "s", "p"] and frame.count() == 3
    assert (prediction, target, excluded) == ("p", "y", ["s"])
    assert ds.get_metric_calculation_params(mask="a > 4")[0].count() == 2
    # A retained protected column is a model feature already: it is listed once.
    assert kept.get_metric_calculation_params()[0].columns == ["a", "b", "s", "y", "p"]
    assert ds.get_protected_metric_calculation_params("a > 4") == "s"


@pytest.mark.parametrize("retain", [False, True], ids=["removed", "retained"])
def test_filter(mod, ds, kept, retain):
    source = kept if retain else ds
    d = source.filter("a > 1")
    assert isinstance(d, mod.BiasSparkDataset) and d.name == "credit|a > 1"
    assert d.protected_name == "s" and d._retain_protected_feature is retain
    assert d.prediction_name is None and d.history is source.history
    assert d.feature_names == (("a", "b", "s") if retain else ("a", "b"))
    assert d.get_restricted_features() == (("y",) if retain else ("y", "s"))
    assert d._all_data.columns == ["a", "b", "s", "y"]
    assert set(d.checksum.values()) == {"0" * 16}
    assert d.number_of_samples == 6
    t = source.filter("a > 1", TRAINING)
    assert (t.number_of_training_samples, t.number_of_validation_samples) == (2, 0)


def test_segment_data_of_the_protected_column(ds):
    rows = ds.get_segment_data("s", TRAINING, "a > 1").collect()
    assert [r.s for r in rows] == ["m", "f"]
    assert ds.get_segment_data("s").count() == 7
    assert ds.get_segment_data("s", TESTING).columns == ["s"]
    assert ds.get_segment_data("a", VALIDATION).columns == ["a"]


def test_compare_feature(mod, ds, spark, frames):
    from tamrix_helmsy.spark.datasets.simple_spark_dataset import SimpleSparkDataset
    shuffled = make(mod, (frames[2], frames[0], frames[1]))
    assert ds.compare_feature(shuffled, "s") and ds.compare_feature(shuffled, "y")
    simple = SimpleSparkDataset(*frames, target_name="y", prediction_name="p", **ROLES)
    assert not ds.compare_feature(simple, "s")
    assert ds.compare_feature(simple, "a")
    smaller = make(mod, (frames[0], frames[1], None))
    assert not ds.compare_feature(smaller, "s")


def test_prediction_cache_memo_and_refill(mod, frames, spark):
    d = make(mod, frames)
    assert d.get_predictions_cache() is None
    first = spark.createDataFrame([(0.2, 1, "f"), (0.9, 0, "m")], "score double, y int, s string")
    d.cache_predictions(first, "score", "")
    cache = d.get_predictions_cache()
    assert cache.get_data() is cache._cache
    high = cache.get_data("score > 0.5")
    assert cache.get_data("score > 0.5") is high and high.count() == 1
    assert (cache.get_target(), cache.get_protected("x"), cache.get_predicted()) == (
        "y", "s", "score")
    second = spark.createDataFrame([(0.7, 1, "f"), (0.8, 0, "m"), (0.1, 1, "f")],
                                   "score double, y int, s string")
    d.cache_predictions(second, "score", "")
    # A refill serves frames of the new predictions, not those memoised before.
    assert d.get_predictions_cache() is cache
    assert cache.get_data("score > 0.5").count() == 2
    assert not first.is_cached
