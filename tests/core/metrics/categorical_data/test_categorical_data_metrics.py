"""The categorical-data family: its own dispatch, `missing_categories` and the reset."""

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.metrics as metrics_package
import tamrix_helmsy.core.metrics.categorical_data as package
import tamrix_helmsy.core.metrics.categorical_data.metrics as family
from tamrix_helmsy.core.metrics.categorical_data.metrics import (
    CATEGORICAL_DATA_METRICS_REGISTRY, CategoricalDataMetric, categorical_data_metric,
    missing_categories, proxy_categorical_data_metric, reset_metric_registry)

HANDLERS = getattr(family, "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY")
MESSAGE = "^Both dataset and comparison_dataset must be of type pandas Series.$"


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(CATEGORICAL_DATA_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    CATEGORICAL_DATA_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


def test_surface():
    assert not hasattr(package, "__all__") and not hasattr(package, "missing_categories")
    assert not hasattr(metrics_package, "missing_categories")
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
    assert missing_categories.__name__ == "missing_categories"


@pytest.mark.parametrize("base, comparison, expected", [
    (["a", "b"], ["b", "c", "d"], 2),
    (["a", "b", "c"], ["b", "a"], 0),
    (["a"], [], 0),
    ([], ["x", "y", "x"], 2),
    (["a", None, np.nan], ["a", None, "b"], 1),
    ([None, None], [None], 0),
    (pd.Categorical(["a"], categories=["a", "b", "c"]), ["c"], 0),
    ([1, 2], [2.0, 3], 1),
], ids=["two-new", "none-new", "empty-comparison", "empty-base", "missing-values",
        "only-missing", "declared-categories", "numbers"])
def test_missing_categories(base, comparison, expected):
    result = missing_categories(pd.Series(base, dtype=None if len(base) else object),
                                pd.Series(comparison, dtype=None if len(comparison) else object))
    assert result == CategoricalDataMetric(name="missing_categories", value=expected)
    assert type(result.value) is int


@pytest.mark.parametrize("base, comparison", [
    (["a"], pd.Series(["a"])), (pd.Series(["a"]), np.array(["a"])),
    (pd.DataFrame({"a": ["a"]}), pd.Series(["a"])),
], ids=["list", "array", "frame"])
def test_non_series_arguments(base, comparison):
    with pytest.raises(TypeError, match=MESSAGE):
        missing_categories(base, comparison)


def test_dispatch_on_the_dataset_keyword_under_the_check_name():
    seen = []
    proxy_categorical_data_metric("check_missing_categories", pd.Series)(
        lambda **kwargs: seen.append(kwargs) or 42)
    proxy_categorical_data_metric("missing_categories", pd.Series)(lambda **kwargs: -1)
    base, comparison = pd.Series(["a"]), pd.Series(["b"])
    # Positional data: the lookup is for the type of None, and the metric's own code runs.
    assert missing_categories(base, comparison).value == 1 and seen == []
    record = missing_categories(dataset=base, comparison_dataset=comparison)
    assert record == CategoricalDataMetric(name="missing_categories", value=42)
    assert seen == [{"dataset": base, "comparison_dataset": comparison}]


def test_reset_keeps_the_builtin_metric():
    added = categorical_data_metric(lambda dataset, comparison_dataset: 0)
    assert CATEGORICAL_DATA_METRICS_REGISTRY[-1] is added
    assert getattr(family, "__final_metric_counts") == {"CATEGORICAL_DATA_METRICS": 1}
    reset_metric_registry()
    reset_metric_registry()
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
