"""The pandas dataset with a protected attribute per split."""

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.datasets.pandas as pandas_package
from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.datasets.bias_dataset import BiasDataset
from tamrix_helmsy.core.datasets.dataprofile import FeatureType
from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from tamrix_helmsy.core.datasets.utils import hash_pandas_df

ALL, TRAINING, VALIDATION, TESTING = list(DatasetSegment)
COL = {"features_col": ["uid", "age", "income"], "cat_col": [], "cont_col": ["age", "income"]}


def make(**kw):
    x = pd.DataFrame({"uid": ["u1", "u2", "u3", "u4", "u5", "u6"], "age": [30, 45, 22, 60, 35, 50],
                      "income": [40, 30, 20, 90, 35, 80]}, index=range(10, 16))
    y = pd.Series([1, 0, 1, 0, 1, 1], name="label", index=range(10, 16))
    sex = pd.Series(["m", "f", "m", "f", "m", "f"], name="sex", index=range(10, 16))
    args = dict(x_train=x.iloc[:3], y_train=y.iloc[:3], protected_train=sex.iloc[:3],
                x_valid=x.iloc[3:5], y_valid=y.iloc[3:5], protected_valid=sex.iloc[3:5],
                x_test=x.iloc[5:], y_test=y.iloc[5:], protected_test=sex.iloc[5:],
                col=dict(COL), id_features=["uid"], target_name="label", protected_name="sex",
                name="loans")
    args.update(kw)
    return BiasPandasDataset(**args)


@pytest.fixture
def ds():
    return make()


def test_package_and_class_surface(ds):
    assert pandas_package.__all__ == ["SimplePandasDataset", "BiasPandasDataset",
                                      "PandasRecommenderDataset", "PandasEmbeddingsDataset",
                                      "PandasTimeSeriesDataset"]
    assert isinstance(ds, BiasDataset) and ds.get_predictions_cache() is None
    from tamrix_helmsy.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
    assert pandas_package.PandasTimeSeriesDataset is PandasTimeSeriesDataset


def test_protected_values_per_split_and_together(ds):
    assert ds.protected_name == "sex"
    assert ds.protected_training.index.tolist() == [0, 1, 2]
    assert ds.protected.tolist() == ["m", "f", "m", "f", "m", "f"]
    assert ds.protected.index.tolist() == [0, 1, 2, 0, 1, 0]
    assert ds._all_validation["sex"].tolist() == ["f", "m"]
    assert ds.get_dataset_history() is ds.history
    bare = make(protected_name=None, protected_test=None)
    assert bare.protected_name == "protected" and bare.protected_testing.dtype == "int64"
    assert bare._all_testing["protected"].isna().all() and bare.checksum["protected_test"] == "0"
    with pytest.raises(ValueError, match="^col must not be None$"):
        make(col=None)
    with pytest.raises(KeyError):
        make(col={"features_col": ["uid"]})


def test_checksums_and_history(ds):
    keys = ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid",
            "protected_valid", "y_test", "protected_test"]
    assert list(ds.checksum) == keys
    assert ds.checksum["protected_train"] == format(hash_pandas_df(
        ds.protected_training.to_frame()), "x")
    total = sum(int(v, 16) for v in ds.checksum.values()) % 2**128
    assert ds.overall_checksum == format(total, "x")
    predicted = make(prediction_name="p")
    assert list(predicted.checksum) == keys + ["prediction_train", "prediction_valid",
                                               "prediction_test"]
    # Renaming changes no checksum; another dataset of the same data has another id.
    renamed = make(protected_name="gender", name="other")
    assert renamed.checksum == ds.checksum and renamed.id != ds.id
    history = [("older", "", {})]
    child = make(history=history, name=None)
    assert history == [("older", "", {})]
    assert child.history[:-1] == history and child.history[-1] == (child.id, "", child.checksum)
    assert child.history[-1][2] is child.get_dataset_checksum()
    algorithmic = make(is_algorithmic=True)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert algorithmic.overall_checksum == "0"


def test_protected_values_that_do_not_number_their_split_are_accepted_with_a_warning():
    with pytest.warns(UserWarning, match="protected values of the training split hold 2 values "
                                         "for its 3 rows") as caught:
        short = make(protected_train=pd.Series(["m", "f"]))
    # The warning is about the caller's data: it points at the caller's line.
    assert caught[0].filename == __file__
    assert short._all_training["sex"].tolist()[:2] == ["m", "f"]
    assert pd.isna(short._all_training["sex"].iloc[2])
    # Filtering reads them as the combined frame does, one per row.
    assert short.filter("age > 0", TRAINING).protected_training.tolist()[:2] == ["m", "f"]
    with pytest.warns(UserWarning, match="testing split hold 3 values for its 1 rows"):
        make(protected_test=pd.Series(["m", "f", "m"]))


def test_filter(ds):
    child = ds.filter("sex == 'm'")
    assert type(child) is BiasPandasDataset and child.name == "loans|sex == 'm'"
    assert child.protected.tolist() == ["m", "m", "m"]
    assert child.all_features["uid"].tolist() == ["u1", "u3", "u5"]
    assert child.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert not child.has_predictions and child.col is not ds.col
    grandchild = child.filter("age > 25", VALIDATION)
    assert [h[0] for h in grandchild.history] == [ds.id, child.id, grandchild.id]
    assert grandchild.number_of_training_samples == 0 and grandchild.protected.tolist() == ["m"]
    assert grandchild.name == "loans|sex == 'm'|age > 25"
    with pytest.raises(Exception):
        ds.filter("missing > 1")


def test_segment_data(ds):
    assert ds.get_segment_data("sex", TRAINING) is ds.protected_training
    assert ds.get_segment_data("sex", ALL, "age > 40").tolist() == ["f", "f", "f"]
    assert ds.get_segment_data("sex", VALIDATION, "age > 40").tolist() == ["f"]
    first = ds.get_segment_data("sex", ALL, "age > 40")
    assert ds.get_segment_data("sex", ALL, "age > 40") is first
    assert ds.get_segment_data("age").tolist() == ds.feature("age").tolist()
    # Masks are evaluated on frames without the protected column.
    with pytest.raises(Exception):
        ds.get_segment_data("sex", ALL, "sex == 'm'")


def test_to_dataframe_and_profile(ds):
    frame = ds.to_dataframe()
    assert list(frame.columns) == ["uid", "age", "income", "label", "sex"]
    assert frame["sex"].tolist() == ["m", "f", "m", "f", "m", "f"]
    assert str(frame["sex"].dtype) == "string"
    profile = ds.generate_data_profile(group_by="label")
    sex = [p for p in profile.feature_profiles if p.feature == "sex"]
    assert len(sex) == 1 and sex[0].type == FeatureType.Categorical and sex[0].condition is None
    assert sex[0].distinct_values == 2
    with pytest.raises(ValueError):
        make(protected_test=None).to_dataframe()


def test_compare_feature(ds):
    other = make(protected_name="gender")
    assert ds.compare_feature(other, "sex") and ds.compare_feature(other, "age")
    assert ds.compare_feature(other, "label")
    flipped = make(protected_valid=pd.Series(["m", "m"]))
    assert not ds.compare_feature(flipped, "sex")
    simple = SimplePandasDataset(x_train=ds.all_features, y_train=ds.target,
                                 feature_names=["uid", "age", "income"],
                                 continuous_features=["age", "income"], id_features=["uid"],
                                 target_name="label")
    assert not ds.compare_feature(simple, "sex") and ds.compare_feature(simple, "age")
    assert not ds.compare_feature(make(x_test=None, y_test=None, protected_test=None), "sex")


def test_ordering_checks_yield_what_the_data_issues_pipeline_reads(ds):
    items = list(ds.check_column_ordering_violations("age", "income"))
    assert [label for label, _ in items] == [0, 3, 5]
    assert [row["order_violation_id"] for _, row in items] == ["u1", "u4", "u6"]
    assert [row["income"] for _, row in items] == [40, 90, 80]
    by_position = list(ds.check_column_ordering_violations("age", "income", ids=()))
    assert [row["order_violation_id"] for _, row in by_position] == [0, 3, 5]
    # The target and the protected attribute are columns like the features.
    assert len(list(ds.check_column_ordering_violations("label", "age"))) == 6
    with pytest.raises(ValueError, match="^Feature or target nope does not exist.$"):
        ds.check_column_ordering_violations("nope", "age")
    with pytest.raises(ValueError, match="^age is not a valid id feature.$"):
        ds.check_column_ordering_violations("age", "income", ids=("uid", "age"))


def test_metric_inputs(ds):
    protected = ds.get_protected_metric_calculation_params()
    assert protected.tolist() == ["f", "m"] and protected.index.tolist() == [0, 1]
    assert np.shares_memory(protected.to_numpy(), ds.protected_validation.to_numpy())
    assert protected is not ds.protected_validation
    masked = ds.get_protected_metric_calculation_params('`age` > 40')
    assert masked.tolist() == ["f"] and masked.index.tolist() == [0]
    features, _, target, _ = ds.get_metric_calculation_params('age > 40')
    assert features["age"].tolist() == [60] and target.tolist() == [0]
    with pytest.raises(KeyError):
        ds.get_protected_metric_calculation_params('`sex` == "m"')
