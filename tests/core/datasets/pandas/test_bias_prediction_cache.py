"""The prediction cache of bias pandas datasets."""

import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment, PredictionCache
from tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset import (BiasPandasDataset,
                                                                    BiasPandasPredictionCache)
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache


@pytest.fixture
def dataset():
    x = pd.DataFrame({"a": range(10), "b": list("uvuvuvuvuv")})
    y = pd.Series([0, 1] * 5, name="y")
    sex = pd.Series(list("mfmmfmffmf"), name="sex")
    return BiasPandasDataset(x_train=x.iloc[:4], y_train=y.iloc[:4], protected_train=sex.iloc[:4],
                             x_valid=x.iloc[4:], y_valid=y.iloc[4:], protected_valid=sex.iloc[4:],
                             col={"features_col": ["a", "b"], "cat_col": ["b"], "cont_col": ["a"]},
                             target_name="y", protected_name="sex")


def predictions(dataset, offset=0):
    frame = dataset.features_validation.copy()
    frame["y"] = dataset.target_validation
    frame["sex"] = dataset.protected_validation
    frame["p"] = frame["a"] + offset
    return frame


def test_cache_answers_conditions_from_frame_and_masks(dataset):
    dataset.cache_predictions(predictions(dataset), "p")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, BiasPandasPredictionCache) and isinstance(cache, PredictionCache)
    assert cache.get_data() is cache._cache and cache.get_protected().tolist() == list("fmffmf")
    # The condition mini-language reads conditions the dataset never evaluated.
    assert cache.get_predicted('`sex` == "m" and `a` > 4').tolist() == [5, 8]
    assert cache.get_target('not `a` >= 6').tolist() == [0, 1]
    # A mask the dataset evaluated on its validation rows is used as it stands, even for text
    # the mini-language would refuse.
    dataset.filter_count("b == 'u'", DatasetSegment.VALIDATION)
    first = cache.get_data("b == 'u'")
    assert first.index.tolist() == [0, 2, 4] and cache.get_data("b == 'u'") is first
    assert cache.get_protected("b == 'u'").tolist() == ["f", "f", "m"]
    with pytest.raises(ValueError):
        cache.get_data("`a` ~ 3")
    dataset.cache_predictions(predictions(dataset, offset=100), "p")
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted("b == 'u'").tolist() == [104, 106, 108]


def test_masks_are_not_used_after_caching_under_a_condition(dataset):
    dataset.cache_predictions(predictions(dataset), "p")
    dataset.filter_count("`a` >= 8", DatasetSegment.VALIDATION)
    dataset.cache_predictions(predictions(dataset), "p", condition="`a` >= 6")
    cache = dataset.get_predictions_cache()
    assert cache.get_data().index.tolist() == [0, 1, 2, 3]
    # The stored mask would pick rows 4 and 5, which are not in the cache any more.
    assert cache._eval_cache is None
    assert cache.get_predicted("`a` >= 8").tolist() == [8, 9]
    dataset.cache_predictions(predictions(dataset), "p")
    assert cache._eval_cache is dataset._eval_cache[DatasetSegment.VALIDATION]
    assert cache.get_predicted("`a` >= 8").tolist() == [8, 9]
    assert cache.get_data("`a` >= 8").index.tolist() == [4, 5]


def test_set_cache_renumbers_and_forgets_old_selections():
    frame = pd.DataFrame({"a": [1, 2, 3], "y": [0, 1, 0], "s": list("xyx"), "p": [1, 1, 0]},
                         index=[7, 8, 9])
    cache = BiasPandasPredictionCache(frame, "y", "s", "p")
    assert cache._eval_cache is None and cache.get_data().index.tolist() == [0, 1, 2]
    assert frame.index.tolist() == [7, 8, 9]
    selected = cache.get_data("`a` > 1")
    assert selected.index.tolist() == [1, 2]
    cache.set_cache(frame.assign(a=[5, 0, 0]), "y", "s", "p")
    assert cache.get_data("`a` > 1").index.tolist() == [0]
    # The two cache classes keep their memos apart.
    simple = SimplePandasPredictionCache(frame, "y", "p")
    assert simple.get_data("a > 1") is not cache.get_data("`a` > 1")
