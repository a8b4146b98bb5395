"""The simple dataset builder: state, setters, conversion, frame builds and one-call entry points."""
import json

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer

from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets import builders
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.datasets.builders.simple_dataset_builder import DatasetError
from tamrix_helmsy.core.datasets.dataprofile import FeatureType
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

B = SimpleDatasetBuilder


def adult(n=60):
    rng = np.random.default_rng(3)
    return pd.DataFrame({
        "age": rng.integers(18, 80, n),
        "hours": rng.normal(40, 5, n),
        "workclass": rng.choice(["private", "state", "self"], n),
        "income": rng.choice([">50K", "<=50K"], n),
    })


def test_package_surface_and_error_type():
    assert builders.__all__ == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    assert issubclass(DatasetError, Exception)


def test_new_builder_state_and_reset():
    b = B()
    assert b.feature_data.shape == (0, 0) and b.target_data.dtype == "int64" and b.splits == ()
    assert not hasattr(b, "random_seed") and b.name == "" and b.prediction_name is None
    roles = b.categorical_features
    b.add_feature_names(["a", "b"]).add_categorical_features(["a"]).add_train_test_valid_splits()
    assert roles == ["a"] and b.continuous_features == ["b"]
    assert b.reset() is b and b.categorical_features == [] and roles == ["a"] and b.random_seed == 2


@pytest.mark.parametrize(
    "given, stored",
    [((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)), ((60, 20, 20), (0.6, 0.2, 0.2)), ((2, 1, 1), (0.5, 0.25, 0.25)),
     ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
     ((1, 1, 1, 1), (0.25, 0.25, 0.25)), ([0.5, 0.25, 0.25], [0.5, 0.25, 0.25])],
    ids=["unit", "percent", "ratio", "float-sum", "four", "list-kept"],
)
def test_split_proportions(given, stored):
    b = B().add_train_test_valid_splits(given, 9)
    assert b.splits == stored and type(b.splits) is type(stored) and b.random_seed == 9


@pytest.mark.parametrize("given, error", [((0, 0, 0), ZeroDivisionError), ((), IndexError), ((1, 1), IndexError)])
def test_split_proportions_refused_without_change(given, error):
    b = B().add_train_test_valid_splits((1, 0, 0), 5)
    with pytest.raises(error):
        b.add_train_test_valid_splits(given, 7)
    assert b.splits == (1, 0, 0) and b.random_seed == 5


def test_role_setters_keep_roles_apart():
    b = B().add_feature_names(["a", "b", "c", "d"])
    b.add_id_features(["d"]).add_categorical_features(["a"])
    assert (b.categorical_features, sorted(b.continuous_features), b.id_features) == (["a"], ["b", "c"], ["d"])
    b.add_date_features(["b"])
    assert (b.continuous_features, b.date_features) == (["c"], ["b"])
    b.add_continuous_features(["c", "c"])
    assert b.continuous_features == ["c"] and b.categorical_features == ["a"]
    with pytest.raises(DatasetError, match=r"^The features \{'x'\} are not in the set$"):
        b.add_id_features(["x"])
    assert b.id_features == ["d"]
    with pytest.raises(DatasetError):
        B().add_categorical_features(["a"])


def test_build_from_setters_only_and_missing_data():
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        B().build()
    x = pd.DataFrame({"a": [1, 2, 3], "b": ["u", "v", "u"]})
    b = (B().add_feature_names(["a", "b"]).add_categorical_features(["b"]).add_target_name("y")
         .add_feature_training_data(x).add_target_training_data(pd.Series([0, 1, 0], name="y")))
    ds = b.build()
    # The never-given validation and testing frames are absent splits, not frames without columns.
    assert ds.number_of_validation_samples == 0 and list(ds.features_validation.columns) == ["a", "b"]
    assert ds.prediction_validation.empty
    with pytest.raises(DatasetError):
        B().add_feature_data(x).add_target_data(pd.Series([1, 2, 3])).build()


def test_build_divides_rows_positionally():
    x = pd.DataFrame({"a": range(20)}, index=range(100, 120))
    y = pd.Series(range(20), index=range(100, 120), name="y")
    b = (B().add_feature_names(["a"]).add_continuous_features(["a"]).add_target_name("y")
         .add_feature_data(x).add_target_data(y).add_prediction_data(y + 1000).add_prediction_name("p")
         .add_train_test_valid_splits((0.6, 0.2, 0.2), 1))
    d1, d2 = b.build(), b.build()
    assert d1 is not d2 and d1.features_training["a"].tolist() == d2.features_training["a"].tolist()
    assert (d1.features_training["a"] == d1.target_training).all()
    assert (d1.prediction_testing - 1000 == d1.target_testing).all()
    assert sorted(d1.target.tolist()) == list(range(20))


@pytest.mark.parametrize(
    "column, date_features, convert, fmt, check",
    [
        (["1", "2.5"], None, False, "", lambda s: s.dtype == "float64"),
        (["1", "x"], None, False, "", lambda s: s.dtype == object),
        (["2024-01-31", "2023-02-01"], ["c"], False, "", lambda s: s.dtype == object),
        (["2024-01-31", "nope"], ["c"], True, "%Y-%m-%d", lambda s: s.isna().tolist() == [False, True]),
        (["20240131", "20230201"], ["c"], True, "", lambda s: s.dt.year.tolist() == [2024, 2023]),
        (["20240131", "20230201"], ["c"], True, "%Y%m%d", lambda s: s.dt.year.tolist() == [2024, 2023]),
        (pd.to_datetime(["2020-01-01", "2020-01-02"]), None, True, "", lambda s: s.dt.day.tolist() == [1, 2]),
    ],
    ids=["numeric-text", "word", "dates-not-converted", "coerced", "digit-dates", "digit-dates-format",
         "datetime-kept"],
)
def test_smart_convert_dataframe(column, date_features, convert, fmt, check):
    df = pd.DataFrame({"c": column})
    assert B.smart_convert_dataframe(df, date_features, convert, fmt) is None
    assert check(df["c"])


def test_from_dataframe_roles_and_errors():
    df = adult()
    b = B.from_dataframe(df, target_feature="income", id_features=[], cat_features=["income", "workclass"])
    assert (b.target_name, b.target_categorical, b.categorical_features) == ("income", True, ["workclass"])
    assert sorted(b.continuous_features) == ["age", "hours"]
    auto = B.from_dataframe(df)
    assert auto.target_name == "income" and auto.categorical_features == ["workclass"]
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe\.$"):
        B.from_dataframe(pd.concat([df, df["age"]], axis=1))
    with pytest.raises(DatasetError, match=r"^Target feature zz not present in dataframe\.$"):
        B.from_dataframe(df, target_feature="zz")
    with pytest.raises(DatasetError, match=r"^Prediction feature 7 not present in dataframe\.$"):
        B.from_dataframe(df, prediction_feature=7)
    with pytest.raises(DatasetError, match=r"^Categorical features specified that are not present in dataframe\.$"):
        B.from_dataframe(df, cat_features=["nope"])

    class Sub(B):
        pass

    assert type(Sub.from_dataframe(df)) is Sub


def test_dataset_on_breast_cancer_table():
    df = load_breast_cancer(as_frame=True).frame
    before = df.copy()
    ds = B.dataset(features=df, label="target")
    assert isinstance(ds, SimplePandasDataset)
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (455, 114, 0)
    assert ds.target_name == "target" and not ds.target_categorical  # two values in 569 rows
    assert len(ds.continuous_features) == 30 and ds.categorical_features == ()
    labels, counts = ds.histogram("target")
    assert labels == ["0", "1"] and counts == [212, 357]
    assert sum(ds.histogram("mean radius")[1]) == 569
    profile = {p.feature: p for p in ds.generate_data_profile().feature_profiles}
    assert profile["mean radius"].minimum == df["mean radius"].min() and profile["target"].type == FeatureType.Continuous
    pd.testing.assert_frame_equal(df, before)
    again = B.dataset(features=df, label="target")
    assert again.features_training.equals(ds.features_training)


def test_dataset_joins_target_and_refuses_mismatched_index():
    df = adult()
    features, target = df.drop(columns="income"), df[["income"]]
    ds = B.dataset(features=features, target=target.iloc[::-1], train_valid_test_splits=(0, 1, 0))
    assert ds.target_name == "income" and ds.target_categorical
    row = ds.features_validation.iloc[0]
    original = df[(df["age"] == row["age"]) & (df["hours"] == row["hours"])].iloc[0]
    assert ds.target_validation.iloc[0] == original["income"]
    with pytest.raises(DatasetError, match="index of the target does not match"):
        B.dataset(features=features, target=target.reset_index(drop=True).set_axis(range(5, 65)))
    with pytest.raises(ValueError, match=r"^Columns \['m'\] of your dataframe contain mixed types\.Please"):
        B.dataset(features=pd.DataFrame({"m": [1, "a"], "y": [0, 1]}))
    with pytest.raises(ValueError, match=r"^Columns \['t'\] contain mixed types\."):
        B.dataset(features=features.iloc[:2], target=pd.DataFrame({"t": [1, "a"]}))


def split_frames(df):
    return df.iloc[:30], df.iloc[30:45], df.iloc[45:]


def test_datasets_on_three_split_frames_leave_callers_frames_alone():
    df = adult()
    df["amount"] = df["age"].astype(str)  # numeric text, converted on the copies only
    parts = split_frames(df)
    copies = [p.copy() for p in parts]
    kw = {}
    for name, part in zip(("training", "validation", "testing"), parts):
        kw[f"{name}_features"] = part.drop(columns="income")
        kw[f"{name}_target"] = part[["income"]]
    ds = B.datasets(**kw, cat_col=["workclass", "income"], name="adult")
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (30, 15, 15)
    assert ds.target_name == "income" and ds.target_categorical and ds.name == "adult"
    assert ds.features_testing["age"].tolist() == parts[2]["age"].tolist()
    assert ds._all_data["amount"].dtype == "int64"
    for part, copy in zip(parts, copies):
        pd.testing.assert_frame_equal(part, copy)
    assert sorted(zip(*ds.histogram("workclass"))) == sorted(df["workclass"].value_counts().items())


def test_datasets_with_validation_only_keep_column_types():
    df = adult()
    ds = B.datasets(validation_features=df.drop(columns="income").iloc[10:], validation_target=df[["income"]].iloc[10:])
    assert ds.number_of_training_samples == 0 and ds.number_of_validation_samples == 50
    assert ds._all_data["age"].dtype == "int64" and ds._all_data["hours"].dtype == "float64"
    assert ds.categorical_features == ("workclass",) and ds.target_validation.index.tolist() == list(range(50))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda v: v.rename(columns={"age": "years"}), "^Validation dataframe contains columns not in training dataframe$"),
        (lambda v: v.drop(columns="age"), "^Validation dataframe contains columns not in training dataframe$"),
        (lambda v: v[list(reversed(v.columns))], None),
    ],
    ids=["renamed", "fewer", "reordered"],
)
def test_split_frames_compare_column_labels(change, message):
    train, valid, test = split_frames(adult())
    call = lambda: B.from_split_dataframes(train, change(valid), test)
    if message is None:
        assert call().validation_data.shape == (15, 3)
    else:
        with pytest.raises(DatasetError, match=message):
            call()


def test_split_frames_errors():
    train, valid, test = split_frames(adult())
    with pytest.raises(DatasetError, match=r"^Testing dataframe contains columns not in training dataframe$"):
        B.from_split_dataframes(train, valid, test.assign(extra=1))
    with pytest.raises(DatasetError, match=r"^No feature data provided\.$"):
        B.from_split_dataframes()
    with pytest.raises(DatasetError, match=r"^No feature data provided\.$"):
        B.from_split_dataframes(train.iloc[:0])
    with pytest.raises(DatasetError, match=r"^Target feature zz not present in dataframes\.$"):
        B.from_split_dataframes(train, target_feature="zz")
    with pytest.raises(DatasetError, match=r"^Duplicate columns in validation dataframe\.$"):
        B.from_split_dataframes(train, pd.concat([valid, valid["age"]], axis=1))
    with pytest.raises(ValueError, match=r"^No testing features provided for testing target\.$"):
        B.datasets(training_features=train, testing_target=test[["income"]])
    with pytest.raises(ValueError, match=r"^Columns \['m'\] of your validation dataframe contain mixed types"):
        B.datasets(validation_features=pd.DataFrame({"m": [1, "a"]}))


def test_entry_points_read_the_dataset_section(tmp_path):
    df = adult()
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"dataset": {"label": "age", "cat_col": ["workclass", "income"],
                                             "train_valid_test_splits": [0, 1, 0]}}))
    with tamrix_config(path):
        ds = B.dataset(features=df)
        assert ds.target_name == "age" and ds.number_of_validation_samples == 60
        assert B.dataset(features=df, label=None).target_name == "income"
        split = B.datasets(validation_features=df)
        assert split.target_name == "age" and sorted(split.categorical_features) == ["income", "workclass"]
