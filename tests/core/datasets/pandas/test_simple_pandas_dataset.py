"""The simple pandas dataset: checksums and filtering."""

import hashlib

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from tamrix_helmsy.core.datasets.bias_dataset import BiasDataset
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.datasets.simple_dataset import SimpleDataset

MASK = (1 << 128) - 1


def direct(df):
    if len(df) == 0:
        return 0
    return int(sum(df.apply(lambda r: int(hashlib.md5("|".join(map(str, r.to_list())).encode()).hexdigest(), 16), axis=1).tolist())) & MASK


X = pd.DataFrame({"a": [1, 2, 3, 4], "b": ["u", "v", "w", "u"], "c": [0.5, 1.5, np.nan, 2.0]})
Y = pd.Series([0, 1, 1, 0], name="y")
P = pd.Series([0, 1, 0, 0], name="p")


def build(**kw):
    args = dict(x_train=X.iloc[:2], y_train=Y.iloc[:2], x_valid=X.iloc[2:3], y_valid=Y.iloc[2:3],
                x_test=X.iloc[3:], y_test=Y.iloc[3:], feature_names=["a", "b", "c"],
                categorical_features=["b"], continuous_features=["a", "c"], name="toy")
    args.update(kw)
    return SimplePandasDataset(**args)


def test_instances():
    d = build()
    assert isinstance(d, SimpleDataset) and isinstance(d, AbstractDataset)
    assert not isinstance(d, BiasDataset)
    assert d.get_predictions_cache() is None


def test_checksums_follow_the_fingerprint():
    d = build()
    parts = {"x_train": X.iloc[:2], "x_valid": X.iloc[2:3], "x_test": X.iloc[3:],
             "y_train": Y.iloc[:2].to_frame(), "y_valid": Y.iloc[2:3].to_frame(), "y_test": Y.iloc[3:].to_frame()}
    assert list(d.checksum) == list(parts)
    for key, frame in parts.items():
        assert d.checksum[key] == format(direct(frame), "x")
    assert d.overall_checksum == format(sum(direct(f) for f in parts.values()) & MASK, "x")


def test_prediction_parts():
    assert len(build(prediction_train=P.iloc[:2]).checksum) == 6
    d = build(prediction_name="p")
    assert [d.checksum[k] for k in ("prediction_train", "prediction_valid", "prediction_test")] == ["0"] * 3
    with_values = build(prediction_train=P.iloc[:2], prediction_name="p")
    assert with_values.checksum["prediction_train"] == format(direct(P.iloc[:2].to_frame()), "x")


def test_checksum_invariances():
    d = build()
    shuffled = build(x_train=X.iloc[[1, 0]].set_axis([5, 9]), y_train=Y.iloc[:2])
    renamed = build(x_train=X.iloc[:2].set_axis(["p", "q", "r"], axis=1), name="other", target_name="t")
    assert shuffled.checksum == d.checksum and renamed.checksum == d.checksum
    assert shuffled.id != d.id
    only_train = SimplePandasDataset(x_train=X, y_train=Y, feature_names=["a", "b", "c"],
                                     categorical_features=["b"], continuous_features=["a", "c"])
    assert only_train.checksum["x_valid"] == only_train.checksum["y_test"] == "0"
    algorithmic = build(is_algorithmic=True, prediction_name="p")
    assert set(algorithmic.checksum.values()) == {"0"} and algorithmic.overall_checksum == "0"
    assert len(algorithmic.checksum) == 9


def test_filter():
    d = build(prediction_train=P.iloc[:2], prediction_name="p", history=[("id", "n", {})])
    f = d.filter("a > 1")
    assert type(f) is SimplePandasDataset and f.name == "toy|a > 1"
    assert f.number_of_samples == 3 and not f.has_predictions
    assert set(f.checksum.values()) == {"0"} and f.history is d.history
    assert build(name=None).filter("a > 1").name == "None|a > 1"
    only_valid = d.filter("a > 100", DatasetSegment.VALIDATION)
    assert (only_valid.number_of_training_samples, only_valid.number_of_validation_samples) == (2, 0)
    assert d.filter("y == 1").number_of_samples == 2


def test_compare_feature():
    d = build()
    same = SimplePandasDataset(x_train=X, y_train=Y, feature_names=["a", "b", "c"],
                               categorical_features=["b"], continuous_features=["a", "c"])
    assert d.compare_feature(same, "a") and d.compare_feature(same, d.target_name)
    assert not d.compare_feature(same, "c")  # NaN equals nothing
    assert not d.compare_feature(build(x_test=None, y_test=None), "a")
    # pd.NA, like NaN, equals nothing; text compares by its values.
    nullable = X.assign(c=pd.array([1, 2, None, 4], dtype="Int64"), b=X["b"].astype("string"))
    other = SimplePandasDataset(x_train=nullable, y_train=Y, feature_names=["a", "b", "c"],
                                categorical_features=["b"], continuous_features=["a", "c"])
    assert not other.compare_feature(other, "c") and other.compare_feature(same, "b")
