"""The Spark dataset mixin: construction, catalogue, split frames and counts, statistics, data
checks and the release of the persisted union."""

import datetime as dt
import decimal
import gc
import math
import time

import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.datasets.backend import DataBackend

ALL, TRAINING, VALIDATION, TESTING = list(DatasetSegment)

SCHEMA = ("uid long, day timestamp, age int, income double, city string, flag boolean, "
          "`score.v` double, label int, pred int")
FEATURES = ["uid", "day", "age", "income", "city", "flag", "score.v", "pred"]
ROLES = dict(categorical_features=["city", "flag", "pred"],
             continuous_features=["age", "income", "score.v"], id_features=["uid"],
             date_features=["day"])
NAN = float("nan")


def day(n):
    return dt.datetime(2020, 1, n)


TRAIN = [(1, day(1), 30, 100.0, "Boston", True, 0.5, 1, 1),
         (2, day(2), 40, NAN, None, False, 1.5, 0, 1),
         (3, day(3), None, 300.0, "Austin", True, 2.5, 1, 0),
         (4, day(4), 20, 50.0, "Boston", True, 3.5, 0, 0)]
VALID = [(5, day(5), 50, 80.0, "Chicago", False, 0.25, 1, 1),
         (6, day(6), 30, 120.0, "Boston", True, 4.0, 1, 0),
         (None, day(7), 60, 90.0, "Austin", False, 2.0, 0, 0)]
TEST = [(8, day(1), 30, 100.0, "Boston", True, 0.5, 1, 1),
        (9, day(5), 35, 10.0, "Denver", False, 5.0, 0, 1)]
ROWS = TRAIN + VALID + TEST


@pytest.fixture(scope="module")
def frames(spark):
    return tuple(spark.createDataFrame(rows, SCHEMA) for rows in (TRAIN, VALID, TEST))


def build(Dataset, frames, **kw):
    args = dict(training_data=frames[0], validation_data=frames[1], testing_data=frames[2],
                feature_names=FEATURES, target_name="label", prediction_name="pred", name="loans",
                **ROLES)
    args.update(kw)
    return Dataset(**args)


@pytest.fixture(scope="module")
def ds(Dataset, frames):
    return build(Dataset, frames)


# Construction ---------------------------------------------------------------------------------

@pytest.mark.parametrize("changes, message", [
    (dict(feature_names=None, training_data=None, validation_data=None, testing_data=None),
     "No feature names specified."),
    (dict(training_data=None, validation_data=None, testing_data=None),
     "Expected training, validation or test data."),
    (dict(target_name="nope"), "nope not in training data"),
    (dict(prediction_name="nope"), "nope not in training data"),
    (dict(categorical_features=["city", "nope"]), 'Categorical feature "nope" not present in features.'),
    (dict(continuous_features=["nope"]), 'Continuous feature" nope" not present in features.'),
    (dict(date_features=["nope"]), 'Date feature" nope" not present in features.'),
    (dict(id_features=["nope"]), 'ID feature" nope" not present in features.'),
    (dict(continuous_features=["age", "city"], id_features=["uid", "city"]),
     "Features ['city'] are bothcategorical and continuous."),
    (dict(categorical_features=["city", "pred"]), "Category of features {'flag'} not specified."),
    (dict(feature_names=FEATURES + ["extra"], categorical_features=["city", "flag", "pred", "extra"]),
     "Expecting 9 feature names but you provided 9."),
], ids=["no-names", "no-data", "target", "prediction", "categorical", "continuous", "date", "id",
        "both-kinds", "no-role", "count"])
def test_construction_messages(Dataset, frames, changes, message):
    with pytest.raises(ValueError) as error:
        build(Dataset, frames, **changes)
    assert str(error.value) == message


def test_split_checks_name_the_split(Dataset, frames, spark):
    no_target = frames[2].drop("label").withColumn("other", frames[2]["uid"])
    with pytest.raises(ValueError, match="^label not in test data$"):
        build(Dataset, frames, testing_data=no_target)
    reordered = frames[1].select(*[f"`{c}`" for c in reversed(frames[1].columns)])
    with pytest.raises(ValueError) as error:
        build(Dataset, frames, validation_data=reordered)
    assert str(error.value) == "Expecting 9 features in validationdata but you provided 9."
    with pytest.raises(ValueError) as error:
        build(Dataset, frames, testing_data=frames[2].drop("flag"))
    assert str(error.value) == "Expecting 9 features in testdata but you provided 8."


def test_construction_needs_an_active_session(Dataset, frames, spark):
    jvm = spark.sparkContext._jvm
    jvm.SparkSession.clearActiveSession()
    try:
        with pytest.raises(ValueError, match=r"^Unable to create spark session\.$"):
            build(Dataset, frames)
    finally:
        jvm.SparkSession.setActiveSession(spark._jsparkSession)


def test_missing_splits_and_roles(Dataset, frames, spark):
    history = []
    only_valid = build(Dataset, frames, training_data=None, testing_data=None, target_name=None,
                       prediction_name=None, feature_names=tuple(FEATURES), history=history,
                       name=None, categorical_features=["pred", "flag", "city", "uid"])
    assert only_valid.target_name == "pred"  # the last column of the frames
    assert only_valid._training_data.columns == frames[1].columns
    assert only_valid.history is history and only_valid.name == only_valid.id
    # The id role wins over the categorical one; the roles keep the dataset's feature order.
    assert only_valid.categorical_features == ("city", "flag", "pred")
    assert only_valid.id_feature_names == ("uid",)
    assert only_valid._non_id_date_features == ["age", "income", "city", "flag", "score.v"]
    # An empty name is a name; a split frame without partitions does not shrink the union.
    empty = spark.createDataFrame(spark.sparkContext.emptyRDD(), frames[1].schema)
    assert empty.rdd.getNumPartitions() == 0
    named = build(Dataset, frames, validation_data=empty, name="")
    assert named.name == "" and named._all_data.rdd.getNumPartitions() == max(
        f.rdd.getNumPartitions() for f in frames)


def test_feature_limit_keeps_the_prediction_column(Dataset, frames, capsys):
    class Narrow(Dataset):
        _feature_limit = 4

    ds = build(Narrow, frames, categorical_features=["pred", "city", "flag"])
    out = capsys.readouterr().out.splitlines()
    assert out == ["The training dataset has 7 features",
                   "The training dataset has more than 4 features.We included only the first 4 "
                   "features in the dataset"]
    assert ds._feature_names == ["uid", "day", "age", "income", "pred"]
    assert ds._training_data.columns == ["uid", "day", "age", "income", "label", "pred"]
    assert ds.categorical_features == ("pred",) and ds.continuous_features == ("age", "income")
    assert ds.feature_names == ("age", "income")


# Catalogue --------------------------------------------------------------------------------------

def test_catalogue(ds):
    assert ds.data_backend is DataBackend.SPARK and len(ds.id) == 36 and ds.name == "loans"
    assert ds.overall_checksum == "" and ds.checksum == {} and ds.checksum is ds.checksum
    assert ds.all_feature_names == ("uid", "day", "age", "income", "city", "flag", "score.v")
    assert ds.feature_names == ("age", "income", "city", "flag", "score.v")
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (5, 1, 1)
    assert ds.get_restricted_features() == ("label", "pred") and ds.has_predictions
    assert ds.is_categorical_feature("city") and not ds.is_categorical_feature("age")
    assert ds.is_id_feature("uid") and ds.is_date_feature("day") and ds.is_continuous_feature("age")
    assert ds.target_categorical and not ds.is_target_continuous() and ds.prediction_categorical
    assert ds.spark_numeric_types == ["byte", "short", "integer", "long", "float", "double",
                                      "decimal"]
    assert ds.is_numerical("score.v") and not ds.is_numerical("day")
    assert ds.is_numerical("nope") is None


def test_role_setters(Dataset, frames):
    ds = build(Dataset, frames)
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'nope'\} not in dataset features\.$"):
        ds.categorical_features = ["city", "nope"]
    assert ds.categorical_features == ("city", "flag", "pred")
    # Restricted names are accepted and dropped; a former id feature loses its id role.
    ds.categorical_features = ["flag", "label", "uid", "city"]
    assert ds.categorical_features == ("uid", "city", "flag")
    assert ds.continuous_features == ("age", "income", "score.v", "pred")
    assert ds.id_feature_names == () and not ds.is_continuous_feature("uid")
    ds.continuous_features = []
    assert ds.categorical_features == ("uid", "age", "income", "city", "flag", "score.v", "pred")


def test_metric_calculation_params(ds):
    frame, prediction, target, protected = ds.get_metric_calculation_params("uid IS NULL")
    assert (prediction, target, protected) == ("pred", "label", None)
    assert frame.columns == ["age", "income", "city", "flag", "score.v", "label", "pred"]
    assert [tuple(r) for r in frame.collect()] == [(60, 90.0, "Austin", False, 2.0, 0, 0)]


# Split frames and counts ------------------------------------------------------------------------

def test_split_frames(ds):
    assert ds.features_validation.columns == ["age", "income", "city", "flag", "score.v"]
    assert ds.id_features_testing.columns == ["uid"] and ds.date_features.columns == ["day"]
    assert ds.target_training.columns == ["label"] and ds.prediction_testing.columns == ["pred"]
    assert ds.all_features.columns == ["uid", "day", "age", "income", "city", "flag", "score.v"]
    assert (ds.number_of_samples, ds.number_of_training_samples, ds.number_of_validation_samples,
            ds.number_of_testing_samples) == (9, 4, 3, 2)
    assert ds.filter_count("`score.v` > 1", TRAINING) == 3
    assert ds.filter_count("", ALL) == ds.number_of_samples


def test_dataset_without_predictions_and_validation(Dataset, frames):
    ds = build(Dataset, frames, validation_data=None, prediction_name=None,
               feature_names=FEATURES, categorical_features=["city", "flag", "pred"])
    assert ds.prediction is ds.prediction_validation is ds.empty_pred
    assert ds.empty_pred.columns == [] and not ds.has_predictions
    assert ds.get_restricted_features() == ("label",) and ds.prediction_categorical
    assert ds.features_validation.columns == ["age", "income", "city", "flag", "score.v", "pred"]
    assert ds.number_of_validation_samples == 0
    assert not ds.all_identical("city", VALIDATION)


def test_segment_data_and_masks(ds):
    from pyspark.errors import AnalysisException, ParseException

    hit = ds.get_segment_data("label", TRAINING)
    assert ds.get_segment_data("label", TRAINING) is hit and hit.columns == ["label"]
    assert ds.get_segment_data(name="label", dataset_segment=TRAINING) is not hit
    masked = ds.get_segment_data("label", TRAINING, "age > 25")
    assert [r[0] for r in masked.collect()] == [1, 0]
    # An integer is no segment: the whole dataset is used.
    assert ds.get_segment_data("score.v", 1).count() == 9
    with pytest.raises(ValueError, match='^Problem with mask "age >" for feature "city"$') as error:
        ds.feature("city", "age >")
    assert isinstance(error.value.__context__, ParseException)
    with pytest.raises(ParseException):
        ds.feature_training("city", "age >")
    with pytest.raises(AnalysisException):
        ds.feature("nope")
    assert ds.all_identical("city", mask="uid = 1") and ds.all_identical("city", mask="uid = 2")
    assert not ds.all_identical("city") and not ds.all_identical("city", mask="uid = 0")


# Statistics ------------------------------------------------------------------------------------

def test_statistics(ds, spark):
    assert (ds.feature_min("age"), ds.feature_max("age")) == (20, 60)
    assert ds.feature_max("city", TESTING) == "Denver"
    assert ds.mean("label", TESTING) == 0.5
    assert ds.median("age", mask="uid IN (1, 2, 4, 9)") == 30  # a value of the column, not 32.5
    assert ds.quantiles("score.v", [0.9, 0.1]) == [5.0, 0.25]
    assert ds.feature_min("age", mask="age > 100") is None
    assert math.isnan(ds.mean("age", mask="age > 100"))
    assert math.isnan(ds.median("age", mask="age > 100"))
    assert all(map(math.isnan, ds.quantiles("age", [0.25, 0.75], mask="age > 100")))
    # Missing values sort last, as on pandas.
    assert ds.get_feature_categories("city") == ("Austin", "Boston", "Chicago", "Denver", None)
    assert ds.get_feature_categories("city", mask="age > 100") == ()


def test_feature_combined_std(ds, Dataset, spark):
    from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    other = spark.createDataFrame([(r[0], r[1], r[2] and r[2] + 1) + r[3:] for r in ROWS], SCHEMA)
    second = build(Dataset, (other, other.limit(0), other.limit(0)))
    mask = "uid IN (1, 2)"  # ages 30, 40 here and 31, 41 there
    expected = math.sqrt(sum((a - 35.5) ** 2 for a in (30, 40, 31, 41)) / 3)
    assert ds.feature_combined_std(second, "age", mask=mask) == pytest.approx(expected)
    assert ds.feature_combined_std(second, "age", mask="uid = 1") == pytest.approx(math.sqrt(0.5))
    assert ds.feature_combined_std(second, "age", mask="uid > 100") is None
    import pandas as pd
    pandas_ds = SimplePandasDataset(x_train=pd.DataFrame({"a": [1]}), y_train=pd.Series([0]),
                                    feature_names=["a"], continuous_features=["a"])
    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        ds.feature_combined_std(pandas_ds, "age")


# Data checks -----------------------------------------------------------------------------------

def test_check_missing_ids(ds):
    rows = [row for _, row in ds.check_missing_ids("uid")]
    assert len(rows) == 1 and rows[0]["city"] == "Austin"
    # No other id feature: every other feature, sorted, names the row.
    record = rows[0]["missing_record_id"]
    assert record.startswith("age=60|city=Austin|day=")
    assert record.endswith("|flag=false|income=90.0|score.v=2.0")
    rows = [row for _, row in ds.check_missing_ids("uid", ["city", "age"])]
    assert rows[0]["missing_record_id"] == "city=Austin|age=60"


def test_check_column_ordering_violations(ds):
    with pytest.raises(ValueError, match="^Feature or target pred does not exist.$"):
        ds.check_column_ordering_violations("pred", "age")
    with pytest.raises(ValueError, match="^city is not a valid id feature.$"):
        ds.check_column_ordering_violations("label", "age", ids=("city",))
    rows = [row for _, row in ds.check_column_ordering_violations("income", "age")]
    assert [(r["order_violation_id"], r["age"], r["income"]) for r in rows] == [
        ("uid=9", 35, 10.0)]
    assert list(rows[0].index) == ["order_violation_id", "age", "income", "uid"]
    rows = [row for _, row in ds.check_column_ordering_violations("score.v", "label", ids=())]
    assert list(rows[0].index) == ["order_violation_id", "label", "score.v"]
    assert rows[0]["order_violation_id"].startswith("age=30|city=Boston|day=")


def test_check_duplicate_row_violations(ds, Dataset, spark):
    with pytest.raises(ValueError, match="^age is not a valid id feature.$"):
        ds.check_duplicate_row_violations(ids=("age",))
    rows = [row for _, row in ds.check_duplicate_row_violations()]
    assert sorted(r["duplicate_record_id"] for r in rows) == ["uid=1", "uid=8"]
    rows = [row for _, row in ds.check_duplicate_row_violations(("city", "city", "flag"), ids=())]
    assert [(r["city"], r["flag"]) for r in rows] == [("Boston", True)] * 4
    assert rows[0]["duplicate_record_id"].startswith("age=")
    # A "%" of a name is written as itself in the record identifier.
    df = spark.createDataFrame([(1, 5, 0), (2, 5, 1), (3, 6, 1)], "`id%s` int, `b.c` int, y int")
    odd = Dataset(training_data=df, feature_names=["id%s", "b.c"], id_features=["id%s"],
                  continuous_features=["b.c"])
    assert sorted(r["duplicate_record_id"] for _, r in odd.check_duplicate_row_violations()) == [
        "id%s=1", "id%s=2"]
    only_ids = Dataset(training_data=df, feature_names=["id%s", "b.c"], id_features=["id%s", "b.c"])
    assert list(only_ids.check_duplicate_row_violations()) == []


# Release of the persisted union ----------------------------------------------------------------

def wait_for(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def test_union_is_released_when_the_dataset_is_collected(Dataset, spark):
    from pyspark.storagelevel import StorageLevel

    # Rows of their own: Spark caches one copy per query plan, whichever dataset asked for it.
    own = tuple(spark.createDataFrame(rows, SCHEMA) for rows in (TRAIN[1:], VALID, TEST))
    first = build(Dataset, own)
    twin = build(Dataset, own)
    other = build(Dataset, own[1:] + own[:1])
    union, other_union = first._all_data, other._all_data
    assert union.storageLevel != StorageLevel.NONE
    del first
    gc.collect()
    time.sleep(0.5)
    assert twin._all_data.storageLevel != StorageLevel.NONE  # the twin still uses the copy
    del twin, other
    gc.collect()
    assert wait_for(lambda: union.storageLevel == StorageLevel.NONE and not other_union.is_cached)
