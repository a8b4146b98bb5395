"""The tabular dataset contract, the split selector, the back-end enumeration and the simple and
bias dataset contracts."""

import inspect


import pandas as pd
import pytest

from tamrix_helmsy.core.datasets import abstract_dataset as mod
from tamrix_helmsy.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.bias_dataset import BiasDataset
from tamrix_helmsy.core.datasets.simple_dataset import SimpleDataset

SHAPE = [
    "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
    "number_of_id_features", "number_of_date_features", "number_of_samples",
    "number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples",
    "all_features", "features", "id_features", "date_features", "features_training",
    "id_features_training", "date_features_training", "target_training", "features_validation",
    "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing",
    "target", "prediction_name", "has_predictions", "prediction", "prediction_training",
    "prediction_validation", "prediction_testing", "target_categorical", "prediction_categorical",
]


def test_module_head():
    assert mod.DataBackend is DataBackend
    assert mod.T.__name__ == "T" and mod.S.__name__ == "S"
    assert AbstractDataset.__parameters__ == (mod.T, mod.S)


def test_enumerations():
    assert [s.value for s in DatasetSegment] == [0, 1, 2, 3]
    assert list(DatasetSegment) == [DatasetSegment.ALL, DatasetSegment.TRAINING,
                                    DatasetSegment.VALIDATION, DatasetSegment.TESTING]
    assert DatasetSegment.TRAINING != 1 and DatasetSegment(0) is DatasetSegment.ALL
    assert DataBackend(1) is DataBackend.SPARK and DataBackend.PANDAS != 0
    with pytest.raises(ValueError):
        DataBackend(2)


def test_abstract_member_set():
    names = set(AbstractDataset.__abstractmethods__)
    assert set(SHAPE) <= names
    assert "get_predictions_cache" not in names
    assert len(names) == 38 + 39
    assert set(PredictionCache.__abstractmethods__) == {"get_data", "get_target", "get_protected",
                                                        "get_predicted"}


def test_member_forms():
    ns = vars(AbstractDataset)
    getter = ns["data_backend"].fget
    assert getter.__isabstractmethod__
    assert getter.__qualname__ == "AbstractDataset.data_backend"
    assert getter.__module__ == "tamrix_helmsy.core.datasets.abstract_dataset"
    cat = ns["categorical_features"]
    assert cat.fget.__isabstractmethod__ and cat.fset.__isabstractmethod__ and cat.fdel is None
    assert ns["continuous_features"].fset.__qualname__ == "AbstractDataset.continuous_features"
    assert ns["target_name"].fset is None


def _complete(base, skip=()):
    body = {}
    for name in base.__abstractmethods__:
        if name in skip:
            continue
        attr = inspect.getattr_static(base, name)
        body[name] = property(lambda self: None) if isinstance(attr, property) else (lambda self, *a, **k: None)
    return type("Concrete", (base,), body)


def test_subclassing_contracts():
    with pytest.raises(TypeError):
        AbstractDataset()
    concrete = _complete(AbstractDataset)
    assert concrete().get_predictions_cache() is None
    partial = _complete(AbstractDataset, skip={"target_testing"})
    with pytest.raises(TypeError, match="target_testing"):
        partial()
    assert issubclass(BiasDataset, SimpleDataset) and issubclass(SimpleDataset, AbstractDataset)
    assert {"protected_name", "protected", "get_protected_metric_calculation_params"} <= set(
        BiasDataset.__abstractmethods__)
    _complete(BiasDataset)()
    with pytest.raises(TypeError):
        _complete(BiasDataset, skip={"protected_testing"})()
    SimpleDataset[pd.DataFrame, pd.Series]
    with pytest.raises(TypeError):
        BiasDataset[pd.DataFrame]


def test_super_bodies_return_none():
    class Sub(_complete(AbstractDataset)):
        @property
        def id(self):
            return super().id

    assert Sub().id is None
