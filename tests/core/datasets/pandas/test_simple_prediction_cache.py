"""The prediction cache of simple pandas datasets."""
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment, PredictionCache
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import (
    SimplePandasDataset,
    SimplePandasPredictionCache,
)


@pytest.fixture
def dataset():
    x = pd.DataFrame({"a": range(10), "b": list("uvuvuvuvuv")})
    y = pd.Series([0, 1] * 5, name="y")
    return SimplePandasDataset(x_train=x.iloc[:4], y_train=y.iloc[:4], x_valid=x.iloc[4:], y_valid=y.iloc[4:],
                               feature_names=["a", "b"], categorical_features=["b"],
                               continuous_features=["a"], target_name="y")


def predictions(dataset, offset=0):
    frame = dataset.features_validation.copy()
    frame["y"] = dataset.target_validation
    frame["p"] = frame["a"] + offset
    return frame


def test_cache_answers_conditions_from_frame_and_masks(dataset):
    assert dataset.get_predictions_cache() is None
    dataset.cache_predictions(predictions(dataset), "p", "")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, SimplePandasPredictionCache) and isinstance(cache, PredictionCache)
    assert cache.get_data("") is cache._cache and cache.get_protected("anything at all") is None
    assert cache.get_predicted("a > 7 or a == 4").tolist() == [4, 8, 9]
    # A mask the dataset evaluated on its validation rows is used as it stands.
    dataset.filter_count("`a` >= 8", DatasetSegment.VALIDATION)
    first = cache.get_data("`a` >= 8")
    assert first.index.tolist() == [4, 5] and cache.get_data("`a` >= 8") is first
    dataset.cache_predictions(predictions(dataset, offset=100), "p", "")
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted("`a` >= 8").tolist() == [108, 109]


def test_masks_are_not_used_after_caching_under_a_condition(dataset):
    dataset.cache_predictions(predictions(dataset), "p", "")
    dataset.filter_count("`a` >= 8", DatasetSegment.VALIDATION)
    dataset.cache_predictions(predictions(dataset), "p", "a >= 6")
    cache = dataset.get_predictions_cache()
    assert cache.get_data("").index.tolist() == [0, 1, 2, 3]
    # The stored mask would pick rows 4 and 5, which are not in the cache any more.
    assert cache.get_predicted("`a` >= 8").tolist() == [8, 9]
    dataset.cache_predictions(predictions(dataset), "p", "")
    assert cache.get_predicted("`a` >= 8").tolist() == [8, 9]


def test_mask_of_another_length_falls_back_to_the_query():
    cache = SimplePandasPredictionCache(pd.DataFrame({"a": [1, 2, 3], "y": [0, 1, 0], "p": [1, 1, 0]},
                                                     index=[7, 8, 9]), "y", "p")
    cache.set_eval_cache({"a > 1": pd.Series([True, False])})
    assert cache.get_target("a > 1").index.tolist() == [1, 2]
    with pytest.raises(Exception):
        cache.get_data("missing_column > 1")
