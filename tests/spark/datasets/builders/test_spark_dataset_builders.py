"""The Spark dataset builders: setters and feature kinds, build, date conversion, and the entry
points with their checks, configuration and dataset-created event."""

import datetime as dt
import json

import pytest

SCHEMA = "uid int, age int, city string, s string, pred int, label int"
ROWS = [(i, 20 + i % 40, ["Boston", "Austin", "Denver"][i % 3], ["f", "m"][i % 2], i % 2,
         (i // 2) % 2) for i in range(60)]


@pytest.fixture(scope="module")
def simple(spark):
    from tamrix_helmsy.spark.datasets.builders import simple_dataset_builder
    return simple_dataset_builder


@pytest.fixture(scope="module")
def bias(spark):
    from tamrix_helmsy.spark.datasets.builders import bias_dataset_builder
    return bias_dataset_builder


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, SCHEMA)


@pytest.fixture
def configure(tmp_path):
    """Loads an argument configuration document."""
    from tamrix_helmsy.core.config import load_config

    def load(document):
        path = tmp_path / "config.json"
        path.write_text(json.dumps(document))
        load_config(path)
    return load


@pytest.fixture
def events():
    """The datasets announced as created, in order."""
    from tamrix_helmsy.core.db.events import EVENT_HANDLERS, Events, register_handler
    seen = []

    def spy(dataset):  # handlers are held weakly: the fixture keeps this one alive
        seen.append(dataset)

    register_handler(Events.DATASET_CREATED, spy)
    yield seen
    EVENT_HANDLERS[Events.DATASET_CREATED].discard(spy)


def test_package_surface(spark):
    import tamrix_helmsy.spark.datasets as package
    from tamrix_helmsy.spark.datasets import builders
    from tamrix_helmsy.spark.datasets.bias_spark_dataset import BiasSparkDataset
    from tamrix_helmsy.spark.datasets.builders import simple_dataset_builder
    from tamrix_helmsy.core.datasets.builders.simple_dataset_builder import DatasetError
    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert package.BiasSparkDataset is BiasSparkDataset
    assert package.SimpleSparkDatasetBuilder is simple_dataset_builder.SimpleSparkDatasetBuilder
    assert simple_dataset_builder.DatasetError is not DatasetError
    from tamrix_helmsy.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset
    assert package.SparkTimeSeriesDataset is SparkTimeSeriesDataset


@pytest.mark.parametrize("cls_name", ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"])
def test_new_and_reset_builder(simple, bias, cls_name):
    cls = getattr(simple, cls_name, None) or getattr(bias, cls_name)
    b = cls()
    for builder in (b, b.add_name("x").add_target_name("t").add_feature_names(["a"]).reset()):
        assert builder is b
        assert (b.feature_data, b.training_data, b.validation_data, b.test_data,
                b.prediction_name) == (None,) * 5
        assert (b.name, b.target_name, b.feature_names, b.categorical_features,
                b.continuous_features, b.id_features, b.date_features) == ("", "", [], [], [], [],
                                                                           [])
        assert b.target_categorical is True and b.splits == ()
    if cls_name == "BiasSparkDatasetBuilder":
        b.add_protected_name("s").set_retain_protected_feature(True)
        assert b.reset() is b and (b.protected_name, b.retain_protected_feature) == (None, False)


@pytest.mark.parametrize("weights, stored", [
    ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)), ((6, 2, 2), (0.6, 0.2, 0.2)),
    ((1, 1, 2), (0.25, 0.25, 0.5)), ((1, 0, 0), (1, 0, 0)), ((), ()),
], ids=["default", "scaled", "quarters", "integers-kept", "empty"])
def test_split_weights(simple, weights, stored):
    b = simple.SimpleSparkDatasetBuilder().add_train_test_valid_splits(weights, 7)
    assert tuple(b.splits) == stored and b.random_seed == 7


def test_split_weights_summing_to_zero_change_nothing(simple):
    b = simple.SimpleSparkDatasetBuilder().add_train_test_valid_splits()
    with pytest.raises(ZeroDivisionError):
        b.add_train_test_valid_splits((0, 0, 0), 5)
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2


@pytest.mark.parametrize("calls, kinds", [
    ([("add_categorical_features", ["a"])], (["a"], ["b", "c"], [])),
    ([("add_continuous_features", ["b", "b"])], (["a", "c"], ["b"], [])),
    ([("add_id_features", ["c"]), ("add_categorical_features", ["a"])], (["a"], ["b"], ["c"])),
    ([("add_categorical_features", ["a", "c"]), ("add_id_features", ["c"])], (["a"], ["b"],
                                                                             ["c"])),
    ([("add_categorical_features", ["a", "a"])], (["a", "a"], ["b", "c"], [])),
    ([("add_categorical_features", [])], ([], ["a", "b", "c"], [])),
], ids=["categorical", "continuous-once", "id-stays", "id-takes-from-categorical",
        "categorical-repeats", "no-categorical"])
def test_feature_kinds(simple, calls, kinds):
    b = simple.SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c"])
    for op, names in calls:
        assert getattr(b, op)(names) is b
    assert (b.categorical_features, b.continuous_features, b.id_features) == tuple(kinds)


def test_feature_kind_outside_the_features(simple):
    b = simple.SimpleSparkDatasetBuilder().add_feature_names(["a"])
    with pytest.raises(simple.DatasetError, match=r"^The features \{'x'\} are not in the set$"):
        b.add_categorical_features(["x", "a"])
    assert b.categorical_features == [] and b.continuous_features == []


def test_build(simple, frame, spark):
    b = (simple.SimpleSparkDatasetBuilder().add_feature_names(["uid", "age", "city", "s", "pred"])
         .add_target_name("label").add_categorical_features(["city", "s", "pred"]))
    with pytest.raises(simple.DatasetError, match="^No training, test or validation data "):
        b.build()
    empty = spark.createDataFrame([], SCHEMA)
    b.add_feature_training_data(empty).add_feature_validation_data(empty)
    with pytest.raises(simple.DatasetError):
        b.build()
    b.add_feature_data(frame).add_train_test_valid_splits((0.8, 0.2, 0.0), 2)
    first, second = b.build(), b.build()
    assert first is not second and b.training_data is not empty
    assert first.number_of_testing_samples == 0 and first.number_of_samples == 60
    with pytest.raises(ValueError, match="expected 3"):
        simple.SimpleSparkDatasetBuilder().add_feature_data(frame).add_train_test_valid_splits(
            (0.5, 0.5)).build()


def test_convert_date_columns(simple, spark):
    convert = simple.SimpleSparkDatasetBuilder.convert_date_columns
    df = spark.createDataFrame([("2020-01-02", "02/01/2020"), ("not a date", "x")],
                               "d string, e string")
    assert convert(df, ["d"]) is df and convert(df, None, True) is df
    previous = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", "true")
    try:
        # A text that does not parse becomes null, also under ANSI arithmetic.
        rows = convert(df, ["d", "missing"], True).collect()
        assert rows[0].d == dt.datetime(2020, 1, 2) and rows[1].d is None and rows[0].e == (
            "02/01/2020")
        rows = convert(df, ["e"], True, "dd/MM/yyyy").collect()
        assert rows[0].e == dt.datetime(2020, 1, 2) and rows[1].e is None
    finally:
        spark.conf.set("spark.sql.ansi.enabled", previous)


def test_from_spark_dataframe_kinds(simple, frame):
    cls = simple.SimpleSparkDatasetBuilder
    b = cls.from_spark_dataframe(frame, target_feature="label", prediction_feature="pred",
                                 cat_features=["city", "label"], id_features=["uid"])
    assert b.feature_names == ["uid", "age", "city", "s", "pred"] and b.prediction_name == "pred"
    assert b.categorical_features == ["city"] and b.target_categorical
    assert b.continuous_features == ["age", "s", "pred"] and b.id_features == ["uid"]
    # A two-valued integer target of few rows is continuous; "" takes the last column.
    b = cls.from_spark_dataframe(frame, target_feature="", cont_features=["age"],
                                 id_features=["uid"])
    assert b.target_name == "label" and not b.target_categorical
    assert b.categorical_features == ["city", "pred", "s"]
    with pytest.raises(simple.DatasetError, match="^Target feature x not present in dataframe.$"):
        cls.from_spark_dataframe(frame, target_feature="x")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(prediction="label", label="label", target=1), "DatasetError",
     "The prediction column cannot be the same as the target/label column"),
    (dict(target=1), ValueError,
     "For a spark dataset the target should be in the same dataframe as the features"),
], ids=["prediction-is-label", "separate-target"])
def test_dataset_refusals(simple, frame, kwargs, error, message):
    error = getattr(simple, error) if isinstance(error, str) else error
    with pytest.raises(error, match=f"^{message}$"):
        simple.SimpleSparkDatasetBuilder.dataset(frame, **kwargs)


def test_dataset_with_configuration_and_event(simple, frame, events, configure):
    configure({"dataset": {"label": "label", "cat_col": ["city", "s", "label"]}})
    d = simple.SimpleSparkDatasetBuilder.dataset(frame, prediction="pred", name="loans")
    assert events == [d] and d.target_name == "label" and d.prediction_name == "pred"
    assert d.categorical_features == ("city", "s") and d.number_of_testing_samples == 0
    simple.SimpleSparkDatasetBuilder.dataset(frame, label=None, cont_col=["age"],
                                             register_creation=False)
    assert events == [d]


def test_datasets_with_a_prediction_column(simple, frame, events):
    train, valid = frame.filter("uid < 40"), frame.filter("uid >= 40")
    d = simple.SimpleSparkDatasetBuilder.datasets(train, validation_features=valid,
                                                  label="label", prediction="pred",
                                                  cat_col=["city", "s", "label"])
    assert d.prediction_name == "pred" and d.feature_names == ("uid", "age", "city", "s")
    assert d.number_of_validation_samples == 20 and events == [d]
    assert d.filter("age > 30").prediction_name is None
    with pytest.raises(ValueError, match="^For a spark dataset the validation target"):
        simple.SimpleSparkDatasetBuilder.datasets(train, validation_target=1)


def test_split_frame_checks(simple, frame, spark):
    cls = simple.SimpleSparkDatasetBuilder
    twice = frame.select("uid", "age", frame.uid.alias("age"))
    with pytest.raises(simple.DatasetError, match="^Duplicate columns in training dataframe.$"):
        cls.from_split_spark_dataframes(twice)
    with pytest.raises(simple.DatasetError,
                       match="^Validation dataframe contains columns not in training dataframe$"):
        cls.from_split_spark_dataframes(frame.drop("uid"), frame)
    b = cls.from_split_spark_dataframes(validation=frame, cat_features=["city", "label"])
    assert b.target_name == "label" and b.training_data.count() == 0
    assert b.training_data.columns == frame.columns
    with pytest.raises(simple.DatasetError, match="^Target feature  not present in dataframe.$"):
        cls.from_split_spark_dataframes(frame, target_feature="")


def test_bias_entry_points(bias, frame, events):
    cls = bias.BiasSparkDatasetBuilder
    params = cls.bias_params(protected="s", privileged=["m"], unprivileged=["f"],
                             positive_outcome_label=1, negative_outcome_label=0)
    assert cls.bias_params(params, protected="x") is params
    with pytest.raises(bias.DatasetError, match="^No protected feature specified. You might want "
                       "to use a SimpleDataset.$"):
        cls.dataset(frame, label="label")
    with pytest.raises(bias.DatasetError, match="^Protected feature x not present in dataframe.$"):
        cls.dataset(frame, label="label", bias_params=cls.bias_params(protected="x"))
    cat = ["city", "s", "label"]
    d = cls.dataset(frame, label="label", prediction="pred", cat_col=cat, bias_params=params)
    assert cat == ["city", "s", "label"]  # the caller's list is not changed
    assert events == [d] and d.protected_name == "s" and d.prediction_name == "pred"
    assert d.feature_names == ("uid", "age", "city") and d.get_restricted_features()[-1] == "s"
    assert d.filter("age > 30").prediction_name is None
    b = cls.from_spark_dataframe(frame, target_feature="label", cat_features=cat,
                                 protected_feature="s", retain_protected_feature=True)
    assert isinstance(b, cls) and "s" in b.categorical_features and b.retain_protected_feature
    with pytest.raises(bias.DatasetError,
                       match="^Protected feature s not present in validation dataframe.$"):
        cls.from_split_spark_dataframes(frame, frame.drop("s"), frame, protected_feature="s")
    b = cls.from_split_spark_dataframes(frame, target_feature="label", predicted_feature="pred",
                                        cat_features=cat, protected_feature="s")
    assert b.feature_names == ["uid", "age", "city", "s", "pred"] and b.prediction_name == "pred"


def test_bias_params_from_the_configuration(bias, frame, configure):
    cls = bias.BiasSparkDatasetBuilder
    configure({"dataset": {"label": "label", "cat_col": ["city", "s", "label"],
                             "bias_params": {"protected": "s", "privileged": ["m"],
                                             "unprivileged": ["f"], "positive_outcome_label": 1,
                                             "negative_outcome_label": 0}}})
    assert cls.bias_params().protected == "s"
    d = cls.datasets(frame, label="label", register_creation=False)
    assert d.protected_name == "s" and d.number_of_training_samples == 60


def test_sample_becomes_a_stored_and_snapshotted_dataset(spark, configure):
    # The README's road on a slice of the packaged sample.
    from tamrix_helmsy.core import projects
    from tamrix_helmsy.core.db.models import Data, get_session
    from tamrix_helmsy.core.utils import load_sample
    from tamrix_helmsy.spark.datasets import SimpleSparkDatasetBuilder
    sample = load_sample("credit_sample").drop(columns=["score"]).head(200)
    configure({"dataset": {"name": "credit sample"}})
    d = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(sample), label="approved",
                                          prediction="prediction")
    stored = get_session().query(Data).filter_by(hash=d.overall_checksum).one()
    used = stored.config.config_details["dataset"]
    assert (used["name"], used["label"], used["prediction"]) == ("credit sample", "approved",
                                                                 "prediction")
    snapshot = projects.open("credit on spark").snapshots.create(
        name="spark", dataset=d, model=None, generate_data_profiles=True)
    assert snapshot.id and snapshot.dataset is d


def profile_values(ds):
    return {p.feature: (p.distinct_values, p.missing_values, p.minimum, p.maximum)
            for p in ds.generate_data_profile().feature_profiles}


def test_dataset_of_one_frame_checksums_and_profile(simple, spark):
    from tamrix_helmsy.spark.datasets.utils import hash_df

    # Whole-valued columns only, so that the kinds guess counts every column the profile needs.
    frame = spark.range(10000).selectExpr(
        "CAST(id % 4 AS INT) AS a", "CASE WHEN id % 10 = 0 THEN NULL ELSE id % 7 END AS b",
        "id AS c", "CAST(id % 2 AS INT) AS label")
    built = simple.SimpleSparkDatasetBuilder.dataset(frame, label="label", name="one frame",
                                                     train_valid_test_splits=(0.5, 0.3, 0.2),
                                                     register_creation=False)
    splits = (built._training_data, built._validation_data, built._testing_data)
    hashes = [hash_df(split) for split in splits]
    assert [built.checksum[k] for k in ("training_data", "validation_data", "testing_data")] == [
        format(h & (2**64 - 1), "016x") for h in hashes]
    assert built.overall_checksum == format(sum(hashes) & (2**64 - 1), "016x")
    # The same splits given apart: counted again by the dataset, with the same profile.
    assert built.categorical_features == ("a", "b")
    again = simple.SimpleSparkDatasetBuilder.datasets(
        training_features=splits[0], validation_features=splits[1], testing_features=splits[2],
        label="label", name="again", cat_col=["a", "b"], register_creation=False)
    assert again.checksum == built.checksum
    sc = spark.sparkContext
    jobs = {}
    for road, ds in (("given", again), ("guessed", built)):
        sc.setJobGroup(road, road)
        values = profile_values(ds)
        jobs[road] = len(sc.statusTracker().getJobIdsForGroup(road))
        sc.setJobGroup("", "")
        assert values["a"][0] == 4 and values["b"][:2] == (7, 1000)
    assert repr(profile_values(built)) == repr(profile_values(again))  # NaN extremes
    # The guess's distinct counts serve the profile: no distinct count is taken again.
    assert jobs["guessed"] < jobs["given"]

