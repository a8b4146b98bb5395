"""The builder of pandas bias datasets."""
import json

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder as B
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.datasets.builders.simple_dataset_builder import DatasetError
from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset
from tamrix_helmsy.core.utils import load_sample


@pytest.fixture(scope="module")
def credit():
    return load_sample("credit_sample").drop(columns=["score"])


def people(n=12):
    return pd.DataFrame({"age": np.arange(20, 20 + n), "colour": list("rgb" * (n // 3)),
                         "sex": list("mf" * (n // 2)), "label": [0, 1, 1] * (n // 3)})


def test_new_builder_setters_and_reset():
    b = B()
    assert issubclass(B, SimpleDatasetBuilder)
    assert (b.protected_name, b.retain_protected_feature) == (None, False)
    assert len(b.protected_data) == 0 and b.protected_data.dtype == "int64"
    assert not hasattr(b, "protected_training_data")
    shared, copied = pd.Series([1, 2]), pd.Series([3, 4])
    assert b.add_protected_training_data(shared).add_protected_validation_data(copied) is b
    b.add_protected_testing_data(copied).add_protected_name("sex").set_retain_protected_feature("y")
    shared[0] = 9
    copied[0] = 9
    assert b.protected_training_data[0] == 9 and b.protected_validation_data[0] == 3
    assert b.retain_protected_feature == "y"
    b.add_protected_data(pd.Series([1])).reset()
    assert b.protected_name is None and len(b.protected_data) == 0
    assert b.protected_training_data is shared and b.protected_testing_data[0] == 3
    with pytest.raises(AttributeError):
        b.add_protected_validation_data(None)
    assert b.add_protected_training_data(None).protected_training_data is None


def test_bias_params_from_arguments_or_the_dataset_section(tmp_path):
    given = BiasParams("a", 1, 0, 1, 0)
    assert B.bias_params(bias_params=given, protected="other") is given
    assert B.bias_params() == BiasParams(None, None, None, None, None)
    assert B.bias_params(protected="sex", privileged="m") == BiasParams("sex", "m", None, None,
                                                                         None)
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"dataset": {"protected": "sex", "unprivileged": "f"}}))
    with tamrix_config(path):
        assert B.bias_params(privileged="m") == BiasParams("sex", "m", "f", None, None)


def test_build_divides_every_part_alike_and_keeps_the_prediction_kind():
    x = pd.DataFrame({"a": range(10)}, index=range(100, 110))
    b = (B().add_feature_names(["a"]).add_continuous_features(["a"]).add_feature_data(x)
         .add_target_data(pd.Series(range(10)) * 10).add_prediction_name("p")
         .add_prediction_data(pd.Series(range(10)) + 0.5)
         .add_protected_data(pd.Series([f"s{i}" for i in range(10)]))
         .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=3).add_protected_name("group"))
    b.set_continuous_prediction().set_retain_protected_feature(True)
    ds = b.build()
    assert isinstance(ds, BiasPandasDataset) and ds.protected_name == "group"
    assert ds.col == {"features_col": ["a"], "cat_col": [], "cont_col": ["a"]}
    assert ds.prediction_categorical is False
    for split in ("training", "validation", "testing"):
        a = getattr(ds, f"features_{split}")["a"].tolist()
        assert getattr(ds, f"protected_{split}").tolist() == [f"s{i}" for i in a]
        assert getattr(ds, f"target_{split}").tolist() == [i * 10 for i in a]
        assert getattr(ds, f"prediction_{split}").tolist() == [i + 0.5 for i in a]
    assert b.build() is not ds


def test_build_from_split_parts_and_refusals():
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        B().build()
    x = pd.DataFrame({"a": [1, 2]})
    b = (B().add_feature_names(["a"]).add_continuous_features(["a"]).add_feature_training_data(x)
         .add_target_training_data(pd.Series([0, 1])).add_protected_training_data(pd.Series([5, 6])))
    with pytest.raises(AttributeError, match="protected_validation_data"):
        b.build()
    b.add_protected_validation_data(pd.Series([], dtype="int64"))
    b.add_protected_testing_data(pd.Series([], dtype="int64"))
    ds = b.build()
    assert ds.protected_training.tolist() == [5, 6] and ds.protected_name == "protected"
    undivided = (B().add_feature_names(["a"]).add_continuous_features(["a"]).add_feature_data(x)
                 .add_target_data(pd.Series([0, 1])).add_train_test_valid_splits((0.5, 0.5, 0.0)))
    with pytest.raises(IndexError):
        undivided.build()


def test_from_dataframe_draws_a_seeded_protected_column_without_touching_the_frame():
    df = people()
    before = df.copy()
    first = B.from_dataframe(df, target_feature="label", random_seed=5)
    again = B.from_dataframe(df, target_feature="label", random_seed=5)
    assert df.equals(before)
    name = first.protected_name
    assert name.startswith("protected_feature") and len(name) == len("protected_feature") + 4
    assert again.protected_name == name and first.protected_data.equals(again.protected_data)
    assert set(first.protected_data) <= {0, 1} and len(first.protected_data) == len(df)
    assert name not in first.feature_names
    # Retained without a named target, the synthetic column is the last one: the target.
    assert B.from_dataframe(df, retain_protected_feature=True, random_seed=5).target_name == name
    kept = B.from_dataframe(df, target_feature="label", retain_protected_feature=True,
                            random_seed=5)
    assert name in kept.feature_names and df.equals(before)


def test_from_dataframe_with_a_named_protected_column():
    df = people()
    cat = ["colour", "sex"]
    b = B.from_dataframe(df, target_feature="label", cat_features=cat, protected_feature="sex")
    assert b.protected_name == "sex" and b.protected_data.tolist() == df["sex"].tolist()
    assert "sex" not in b.feature_names and cat == ["colour", "sex"]
    assert b.categorical_features == ["colour"]
    kept = B.from_dataframe(df, target_feature="label", cat_features=cat,
                            protected_feature="sex", retain_protected_feature=True)
    assert "sex" in kept.categorical_features and kept.retain_protected_feature is False
    with pytest.raises(DatasetError, match="^Protected feature nope not present in dataframe.$"):
        B.from_dataframe(df, protected_feature="nope")
    with pytest.raises(DatasetError, match="^Protected feature  not present in dataframe.$"):
        B.from_dataframe(df, protected_feature="")


def test_from_split_dataframes_leaves_the_callers_frames_alone():
    df = people()
    train, test = df.iloc[:9], df.iloc[9:]
    before = [train.copy(), test.copy()]
    b = B.from_split_dataframes(training=train, testing=test, target_feature="label",
                                random_seed=4)
    assert train.equals(before[0]) and test.equals(before[1])
    again = B.from_split_dataframes(training=train, testing=test, target_feature="label",
                                    random_seed=4)
    assert b.protected_name == again.protected_name
    assert b.protected_testing_data.tolist() == again.protected_testing_data.tolist()
    assert len(b.protected_training_data) == 9 and len(b.protected_validation_data) == 0
    assert b.protected_validation_data.dtype == "int64" and b.protected_name not in b.feature_names
    kept = B.from_split_dataframes(training=train, testing=test, target_feature="label",
                                   random_seed=4, retain_protected_feature=True)
    assert kept.protected_name in kept.feature_names and train.equals(before[0])
    named = B.from_split_dataframes(training=train.assign(code=["1", "2", "3"] * 3),
                                    target_feature="label", protected_feature="code")
    assert named.protected_training_data.tolist() == [1, 2, 3] * 3  # digits become numbers
    text = B.from_split_dataframes(training=train, target_feature="label", protected_feature="sex")
    assert text.protected_training_data.tolist() == list("mfmfmfmfm")
    with pytest.raises(DatasetError, match="^Protected feature sex not present in training "
                                           "dataframe.$"):
        B.from_split_dataframes(training=train.drop(columns=["sex"]), testing=test,
                                protected_feature="sex")


def test_array_entry_points_build_through_the_frame_operations():
    x = people().to_numpy()
    names = ["age", "colour", "sex", "label"]
    undivided = B.from_nparray(x, names, target_feature="label", protected_feature="sex",
                               retain_protected_feature=True, random_seed=5)
    framed = B.from_dataframe(pd.DataFrame(x, columns=names), target_feature="label",
                              protected_feature="sex", retain_protected_feature=True,
                              random_seed=5)
    assert isinstance(undivided, B) and undivided.protected_name == "sex"
    assert undivided.protected_data.tolist() == framed.protected_data.tolist()
    assert "sex" in undivided.feature_data.columns
    first = B.from_split_nparrays(x[:6], x[6:9], x[9:], names, target_feature="label")
    second = B.from_split_nparrays(x[:6], x[6:9], x[9:], names, target_feature="label")
    # Without a protected feature one is drawn, with the fixed seed 2 of the frame operation.
    assert first.protected_name == second.protected_name
    assert first.protected_training_data.tolist() == second.protected_training_data.tolist()
    dataset = B.from_split_nparrays(x[:6], x[6:9], x[9:], names, target_feature="label",
                                    protected_feature="sex").build()
    assert isinstance(dataset, BiasPandasDataset) and dataset.protected_name == "sex"


@pytest.mark.parametrize("call, which", [
    (lambda x, n: B.from_nparray(x, n[:3]), "provided"),
    (lambda x, n: B.from_split_nparrays(x[:, :3], x[:, :2], x[:, :2], n), "training"),
    (lambda x, n: B.from_split_nparrays(x, x[:, :3], x[:, :3], n), "validation"),
    (lambda x, n: B.from_split_nparrays(x, x, x[:, :3], n), "testing"),
], ids=["undivided", "training", "validation-before-testing", "testing"])
def test_array_entry_points_refuse_a_wrong_column_count(call, which):
    with pytest.raises(DatasetError, match=f"^The number of feature names does not match the "
                                           f"number of columns in the {which} array.$"):
        call(people().to_numpy(), ["age", "colour", "sex", "label"])


def test_array_protected_feature_outside_the_names_is_the_frame_operations_refusal():
    with pytest.raises(DatasetError, match="sex"):
        B.from_nparray(np.zeros((6, 2)), ["a", "label"], target_feature="label",
                       protected_feature="sex")


def test_dataset_on_the_credit_sample(credit):
    before = credit.copy()
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    ds = B.dataset(credit, label="approved", prediction="prediction", bias_params=params,
                   name="credit")
    assert credit.equals(before)
    assert isinstance(ds, BiasPandasDataset) and ds.protected_name == "gender"
    assert "gender" not in ds.all_feature_names and ds.name == "credit"
    assert ds.number_of_training_samples == 2400 and ds.number_of_validation_samples == 600
    assert set(ds.protected_validation) == {"male", "female"}
    assert ds.protected.value_counts().to_dict() == credit["gender"].value_counts().to_dict()
    kept = B.dataset(credit, label="approved", bias_params=params,
                     remove_protected_from_features=False)
    assert "gender" in kept.all_feature_names
    synthetic = B.dataset(credit, label="approved")
    assert synthetic.protected_name.startswith("protected_feature")


def test_dataset_joins_a_separate_target_by_position():
    df = people()
    features = df.drop(columns=["label"]).set_axis(range(50, 62))
    ds = B.dataset(features, target=df[["label"]], label="label",
                   bias_params=BiasParams("sex", "m", "f", 1, 0),
                   train_valid_test_splits=(0.0, 1.0, 0.0))
    assert ds.target_validation.tolist() == df["label"].tolist()
    assert ds.protected_validation.tolist() == df["sex"].tolist()
    with pytest.raises(ValueError, match=r"^Columns \['m'\] of your dataframe contain mixed"):
        B.dataset(pd.DataFrame({"m": [1, "a"]}), target=pd.DataFrame({"t": [1, "a"]}))
    with pytest.raises(ValueError, match=r"^Columns \['t'\] contain mixed types"):
        B.dataset(pd.DataFrame({"m": [1, 2]}), target=pd.DataFrame({"t": [1, "a"]}))


def test_datasets_on_split_frames(tmp_path):
    df = people()
    train, valid = df.iloc[:9], df.iloc[9:]
    before = train.copy()
    ds = B.datasets(training_features=train.drop(columns=["label"]),
                    training_target=train[["label"]], validation_features=valid, label="label",
                    bias_params=BiasParams("sex", "m", "f", 1, 0))
    assert ds.protected_validation.tolist() == ["f", "m", "f"] and train.equals(before)
    with pytest.raises(AttributeError):
        B.datasets(training_features=pd.DataFrame({"m": [1, "a"]}), bias_params=object())
    with pytest.raises(ValueError, match="^No testing features provided for testing target.$"):
        B.datasets(training_features=train, testing_target=valid[["label"]])
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"dataset": {"label": "label", "bias_params": {
        "protected": "sex", "privileged": "m", "unprivileged": "f",
        "positive_outcome_label": 1, "negative_outcome_label": 0}}}))
    with tamrix_config(path):
        assert B.datasets(training_features=train, validation_features=valid).protected_name \
            == "sex"
        assert B.dataset(df).protected_name == "sex"
