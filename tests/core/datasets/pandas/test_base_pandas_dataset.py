"""The pandas dataset base: construction checks, properties, roles, conditions and data access."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

ALL, TRAINING, VALIDATION, TESTING = list(DatasetSegment)


def make(**kw):
    rng = np.random.default_rng(0)

    def split(n, offset):
        x = pd.DataFrame({"uid": np.arange(offset, offset + n), "day": pd.date_range("2020-01-01", periods=n),
                          "age": rng.integers(18, 80, n), "city": rng.choice(["New York", "Boston"], n),
                          "brand": rng.choice(["acme", "standard"], n)},
                         index=np.arange(n) + 100)
        return x, pd.Series(rng.integers(0, 2, n), name="label"), pd.Series(rng.integers(0, 2, n))

    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = split(6, 0), split(10, 6), split(4, 16)
    args = dict(x_train=xt, y_train=yt, prediction_train=pt, x_valid=xv, y_valid=yv,
                prediction_valid=pv, x_test=xs, y_test=ys, prediction_test=ps,
                feature_names=["uid", "day", "age", "city", "brand"],
                categorical_features=["city", "brand"], continuous_features=["age"],
                date_features=["day"], id_features=["uid"], target_name="label",
                prediction_name="pred", name="loans")
    args.update(kw)
    return SimplePandasDataset(**args)


@pytest.fixture
def ds():
    return make()


def test_properties(ds):
    assert ds.data_backend is DataBackend.PANDAS
    assert (ds.number_of_samples, ds.number_of_training_samples, ds.number_of_validation_samples,
            ds.number_of_testing_samples) == (20, 6, 10, 4)
    assert ds.number_of_features == 5 and ds.feature_names == ("age", "city", "brand")
    assert ds.all_feature_names == ("uid", "day", "age", "city", "brand")
    assert ds.id_feature_names == ("uid",) and ds.date_feature_names == ("day",)
    assert list(ds.features.columns) == ["age", "city", "brand"]
    assert list(ds.id_features_validation.columns) == ["uid"]
    assert list(ds.date_features_testing.columns) == ["day"]
    assert ds.all_features is ds.all_features and ds.features is not ds.features
    assert ds.target.index.tolist() == list(range(20)) and ds.target_training is ds._y_train
    assert ds.has_predictions and ds.prediction_name == "pred"
    assert list(ds.to_dataframe().columns) == ["uid", "day", "age", "city", "brand", "label", 0]
    assert ds.get_restricted_features() == ("label",)
    assert ds.is_target_continuous() is not ds.is_target_categorical()
    assert ds.is_numerical("age") and not ds.is_numerical("day")
    assert len(ds.id) == 36 and ds.id != make().id
    assert ds.get_dataset_checksum() is ds.checksum and ds.get_dataset_history() is ds.history


def test_minimal_dataset():
    d = SimplePandasDataset(feature_names=["a"], categorical_features=["a"])
    assert d._y_train.dtype == np.int64 and d._y_train.name == "target"
    assert d._prediction_train.dtype == np.int64 and d._prediction_train.name is None
    assert not d.has_predictions and d.prediction_categorical == d.target_categorical
    assert list(d._all_data.columns) == ["a", "target"] and len(d._all_data) == 0
    assert d._non_date_id_indices == [0] and d._id_indices == [] and d._date_indices == []
    assert d.number_of_samples == 0 and d.get_restricted_features() == ("target",)
    assert list(d._eval_cache) == list(DatasetSegment)


THREE = pd.DataFrame({"a": [1], "b": [2], "c": [3]})


@pytest.mark.parametrize("kw, message", [
    (dict(feature_names=None, categorical_features=["a"]), "No feature names specified."),
    (dict(categorical_features=["z"]), 'Categorical feature "z" not present in features.'),
    (dict(continuous_features=["z"]), 'Continuous feature "z" not present in features.'),
    (dict(date_features=["z"]), 'Date feature "z" not present in features.'),
    (dict(id_features=["zip"]), 'ID feature" zip" not present in features.'),
    (dict(categorical_features=["a", "b", "c"], continuous_features=["a"], id_features=["a"]),
     "Features ['a'] are  both categorical and continuous."),
    (dict(categorical_features=["a", "b"]), "Category of features {'c'}  are not specified."),
    (dict(x_valid=THREE[["a", "b"]]), "Expecting 3 features in validation data but you provided 2."),
    (dict(x_test=THREE[["a", "b"]]), "Expecting 3 features in test data but you provided 2."),
    (dict(feature_names=["a", "b"], categorical_features=["a", "b"]),
     "Expecting 3 feature names  but you provided 2."),
], ids=["no_names", "cat", "cont", "date", "id", "overlap", "unassigned", "valid", "test", "names"])
def test_construction_errors(kw, message):
    args = dict(x_train=THREE, x_valid=THREE, x_test=THREE, feature_names=["a", "b", "c"],
                categorical_features=["a", "b", "c"])
    args.update(kw)
    with pytest.raises(ValueError) as err:
        SimplePandasDataset(**args)
    assert str(err.value) == message


def test_roles_precedence_and_caller_data_untouched():
    x = THREE.set_axis([7])
    d = SimplePandasDataset(x_train=x, feature_names=["a", "b", "c"], categorical_features=["a", "b"],
                            continuous_features=["c"], id_features=["a"])
    assert d.is_id_feature("a") and not d.is_categorical_feature("a")
    assert x.index.tolist() == [7] and d._x_train.index.tolist() == [0]
    assert BasePandasDatasetMixin.__init__.__isabstractmethod__


def test_feature_cap(capsys):
    wide = pd.DataFrame(np.zeros((1, 100001)), columns=[f"c{i}" for i in range(100001)])
    names = list(wide.columns)
    d = SimplePandasDataset(x_train=wide, feature_names=names, continuous_features=names[::-1])
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["The training dataset has 100001 features",
                     "The training dataset has more than 100000 features. We included only the "
                     "first 100000 features in the dataset"]
    assert d.number_of_features == 100000 and "c100000" not in d.continuous_features
    assert list(d.continuous_features) == sorted(names[:100000])


def test_role_setters(ds):
    ds.categorical_features = ["city", "label", "city"]
    assert ds.categorical_features == ("city",)
    assert set(ds.continuous_features) == {"age", "brand"}
    before = (ds.categorical_features, ds.continuous_features)
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'nope'\} not in dataset features.$"):
        ds.categorical_features = ["city", "nope"]
    with pytest.raises(TypeError):
        ds.continuous_features = None
    assert (ds.categorical_features, ds.continuous_features) == before
    ds.continuous_features = ["uid", "age"]
    assert not ds.is_id_feature("uid") and ds.number_of_id_features == 0
    assert ds.id_feature_names == ("uid",) and "uid" in ds.feature_names
    assert set(ds.categorical_features) == {"city", "brand"}


def test_role_setter_with_tuple_roles_is_complete():
    x = THREE
    d = SimplePandasDataset(x_train=x, feature_names=["a", "b", "c"], categorical_features=["b"],
                            continuous_features=["c"], id_features=("a",), date_features=("b",))
    d.categorical_features = ["a", "b"]
    assert set(d.categorical_features) == {"a", "b"} and d.continuous_features == ("c",)
    assert d.number_of_id_features == 0 and d.number_of_date_features == 0


def test_caller_role_lists_follow_setter():
    ids = ["uid"]
    d = make(id_features=ids)
    d.categorical_features = ["uid", "city", "brand"]
    assert ids == []


AGES = pd.DataFrame({"age": [25, 40, 61], "status": ["open", "new", "open"]})


@pytest.mark.parametrize("condition, expected", [
    ('"age" > 30', [False, True, True]),
    ('"age" > 30 and "status" == "open"', [False, False, True]),
    ('not "status" == "open"', [False, True, False]),
    ('"age" >= 40.5', [False, False, True]),
    ('"age" > 30 and not "status" == "new"', [False, False, True]),
    ('`age` > 30 and `status` == "open"', [False, False, True]),
    ('xyz "age" > 30', [True, False, False]),
    ('not "age" > 30 extra', [True, False, False]),
], ids=["gt", "and", "not", "float", "and_not", "backquotes", "any_first_word", "extra_ignored"])
def test_query_eval(condition, expected):
    result = query_eval(AGES, condition)
    assert isinstance(result, np.ndarray) and result.tolist() == expected


@pytest.mark.parametrize("condition, error", [
    ('"age" = 30', ValueError), ('"age" = abc', ValueError), ('"height" > 3', KeyError),
    ("age > 30", KeyError), ("", IndexError), ('"age" > 30 AND "status" == "open"', ValueError),
], ids=["operator", "value", "column", "unquoted", "empty", "upper_and"])
def test_query_eval_errors(condition, error):
    with pytest.raises(error):
        query_eval(AGES, condition)
    with pytest.raises(ValueError, match='^Unknown operator "="$'):
        query_eval(AGES, '"age" = 30')


def test_query_eval_and_inside_names_and_quoted_values():
    df = pd.DataFrame({"brand": ["standard", "acme"], "city": ["New York", "Boston"],
                       "land and sea": [1, 2]})
    assert query_eval(df, '"brand" == "standard" and "city" == "New York"').tolist() == [True, False]
    assert query_eval(df, '`land and sea` > 1').tolist() == [False, True]
    tricky = pd.DataFrame({"q": ['say "hi"', "x"]})
    assert query_eval(tricky, r'"q" == "say \"hi\""').tolist() == [True, False]
    assert query_eval(AGES.iloc[:0], '"age" > 3').tolist() == []


def test_query_eval_reads_the_values_that_the_trees_write():
    df = pd.DataFrame({"city": ["O'Hare", "New York", "a\\b"], "member": [True, False, True],
                       "rate": [1e-05, 0.5, 2.0]})
    assert query_eval(df, r"`city` == 'O\'Hare'").tolist() == [True, False, False]
    assert query_eval(df, "not `city` == 'New York'").tolist() == [True, False, True]
    assert query_eval(df, r"`city` == 'a\\b' and `member` == True").tolist() == [False, False,
                                                                                   True]
    assert query_eval(df, "`rate` <= 1e-05").tolist() == [True, False, False]
    assert query_eval(df, "`member` != False").tolist() == [True, False, True]


def test_get_eval_caches_per_segment(ds):
    first = ds.get_eval(VALIDATION, "age > 30")
    assert ds.get_eval(VALIDATION, "age > 30") is first
    assert "age > 30" not in ds._eval_cache[ALL]
    ds.get_eval(ALL, "label == 1")
    with pytest.raises(Exception, match="label"):
        ds.get_eval(TRAINING, "label == 1")
    assert "label == 1" not in ds._eval_cache[TRAINING]
    with pytest.raises(KeyError):
        ds.get_eval(5, "age > 30")
    for i in range(33):
        ds.get_eval(TESTING, f"age > {i}")
    assert "age > 0" not in ds._eval_cache[TESTING]


def test_filter_count(ds):
    assert ds.filter_count("") == 20 and ds.filter_count("", DatasetSegment.TESTING) == 4
    assert all(len(c) == 0 for c in ds._eval_cache.values())
    expected = int((ds._x_valid["age"] > 40).sum())
    assert ds.filter_count("age > 40", DatasetSegment.VALIDATION) == expected
    assert "age > 40" in ds._eval_cache[VALIDATION]
    assert ds.filter_count('city == "New York" and brand == "standard"') == int(
        ((ds._all_data["city"] == "New York") & (ds._all_data["brand"] == "standard")).sum())


def test_feature_access(ds):
    full = ds.feature("age")
    assert full.index.tolist() == list(range(20))
    masked = ds.feature("age", "age > 40")
    assert masked.index.tolist() == full.index[full > 40].tolist()
    assert ds.feature_testing("age", "age > 40").equals(ds.get_segment_data("age", TESTING, "age > 40"))
    assert ds.feature("age", "label == 1").index.tolist() == ds.target.index[ds.target == 1].tolist()
    with pytest.raises(ValueError, match="^Unknown feature label$") as err:
        ds.feature("label")
    assert isinstance(err.value.__context__, KeyError)
    with pytest.raises(ValueError, match="^Unknown feature pred$"):
        ds.get_segment_data("pred")
    assert ds.get_segment_data("label") is ds.target
    assert ds.get_segment_data("age") is ds.get_segment_data("age")
    assert ds.feature_validation("age") is ds.feature_validation("age")
    assert ds.feature_training("age", "age > 1") is not ds.feature_training("age", "age > 1")
    with pytest.raises(Exception, match="label"):
        ds.feature_training("age", "label == 1")


@pytest.mark.parametrize("method", ["feature", "feature_training", "feature_validation",
                                    "feature_testing"])
def test_feature_access_reports_the_condition_before_the_name(ds, method):
    # The condition is evaluated first, so a bad condition is reported as such even when the
    # name is no feature either; a good condition is kept in the split's cache.
    with pytest.raises(NameError):
        getattr(ds, method)("nope", "missing_column > 1")
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        getattr(ds, method)("nope", "age > 30")
    assert any("age > 30" in cache for cache in ds._eval_cache.values())


def test_metric_calculation_params(ds):
    features, predictions, target, extra = ds.get_metric_calculation_params()
    assert list(features.columns) == ["age", "city", "brand"] and extra is None
    assert len(features) == len(predictions) == len(target) == 10
    f, p, t, _ = ds.get_metric_calculation_params("age > 40")
    n = int((ds._x_valid["age"] > 40).sum())
    assert len(f) == len(p) == len(t) == n and f.index.tolist() == list(range(n))
    plain = make(prediction_name=None)
    assert plain.get_metric_calculation_params()[1] is None
    empty = SimplePandasDataset(feature_names=["a"], categorical_features=["a"])
    f, p, t, _ = empty.get_metric_calculation_params()
    assert len(f) == 0 and p is None and len(t) == 0


@pytest.mark.parametrize("id_and_date", [True, False], ids=["without-id-and-date", "all-columns"])
def test_metric_calculation_params_share_the_stored_data(id_and_date):
    # Scans read these whole: without a condition nothing is copied, and the caller's new
    # objects do not alias the dataset's own.
    ds = make() if id_and_date else make(date_features=None, id_features=None,
                                         continuous_features=["age", "uid"],
                                         categorical_features=["city", "brand", "day"])
    features, predictions, target, _ = ds.get_metric_calculation_params()
    for name in features.columns:
        assert np.shares_memory(features[name].to_numpy(), ds._x_valid[name].to_numpy())
    assert np.shares_memory(predictions.to_numpy(), ds._prediction_valid.to_numpy())
    assert np.shares_memory(target.to_numpy(), ds._y_valid.to_numpy())
    assert features is not ds._x_valid and target is not ds._y_valid
    assert list(features.columns) == list(ds.features_validation.columns)
    assert features.index.tolist() == list(range(10))
    features["extra"] = 1
    assert "extra" not in ds._x_valid.columns
    # A condition copies the selected rows once, numbered from 0.
    f, p, t, _ = ds.get_metric_calculation_params("age > 40")
    expected = ds._x_valid["age"] > 40
    assert f["age"].tolist() == ds._x_valid["age"][expected].tolist()
    assert t.tolist() == ds._y_valid[expected].tolist() and p.index.tolist() == list(range(len(p)))
