"""The distribution-change family: SciPy p-values of two-sample tests, dispatch and reset."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tamrix_helmsy.core.metrics.distribution_change as package
import tamrix_helmsy.core.metrics.distribution_change.metrics as family
from tamrix_helmsy.core.metrics.distribution_change import (
    DISTRIBUTION_CHANGE_METRICS_REGISTRY, DistributionChangeMetric, anderson_darling,
    distribution_change_metric, kolmogorov_smirnov, proxy_distribution_change_metric,
    register_distribution_change_metric, reset_metric_registry)

HANDLERS = getattr(family, "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY")
pytestmark = pytest.mark.filterwarnings("ignore:p-value (capped|floored)")


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(DISTRIBUTION_CHANGE_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    DISTRIBUTION_CHANGE_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


def test_surface_registry_and_reset():
    assert package.__all__ == [
        "DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric",
        "proxy_distribution_change_metric", "get_proxy_metric_handler",
        "register_distribution_change_metric", "distribution_change_metric",
        "kolmogorov_smirnov", "anderson_darling", "reset_metric_registry"]
    assert DISTRIBUTION_CHANGE_METRICS_REGISTRY == [anderson_darling, kolmogorov_smirnov]
    assert getattr(family, "__final_metric_counts") == {"DISTRIBUTION_CHANGE_METRICS": 2}
    assert register_distribution_change_metric(anderson_darling) is anderson_darling
    distribution_change_metric(lambda dataset, comparison_dataset: 0.5)
    assert len(DISTRIBUTION_CHANGE_METRICS_REGISTRY) == 3
    reset_metric_registry()
    assert DISTRIBUTION_CHANGE_METRICS_REGISTRY == [anderson_darling, kolmogorov_smirnov]


def test_p_values_are_scipys():
    rng = np.random.default_rng(1)
    a, b = pd.Series(rng.normal(size=400)), pd.Series(rng.normal(1.0, size=300))
    ks = kolmogorov_smirnov(a, b)
    assert ks == DistributionChangeMetric(name="kolmogorov_smirnov",
                                          value=stats.ks_2samp(a, b).pvalue)
    ad = anderson_darling(a, b)
    assert ad.name == "anderson_darling" and ad.value == stats.anderson_ksamp([a, b], variant="midrank").pvalue
    assert ks.value < 0.05 and ad.value < 0.05
    same = pd.Series([1.0, 2.0, 3.0, 5.0, 8.0])
    assert kolmogorov_smirnov(same, same).value == 1.0
    assert anderson_darling(same, same).value > 0.05


def test_anderson_darling_answers_value_errors_with_one():
    empty = pd.Series([], dtype=float)
    assert anderson_darling(empty, pd.Series([1.0, 2.0])).value == 1.0
    assert anderson_darling(pd.Series([3.0] * 5), pd.Series([3.0] * 4)).value == 1.0
    # SciPy answers an empty sample with NaN (and its own warning): the value is SciPy's.
    with pytest.warns(Warning):
        assert math.isnan(kolmogorov_smirnov(empty, pd.Series([1.0, 2.0])).value)


class Sample(pd.Series):
    pass


def test_dispatch_on_the_dataset_keyword_else_the_first_argument():
    seen = []
    proxy_distribution_change_metric("kolmogorov_smirnov", list)(
        lambda *args, **kwargs: seen.append((args, kwargs)) or 0.001)
    assert kolmogorov_smirnov([1.0, 2.0], [1.0, 2.0]).value == 0.001
    assert seen == [(([1.0, 2.0], [1.0, 2.0]), {})]
    proxy_distribution_change_metric("kolmogorov_smirnov", pd.Series)(lambda *a, **k: 0.002)
    assert kolmogorov_smirnov(dataset=pd.Series([1.0]), comparison_dataset=[2.0]).value == 0.002
    assert kolmogorov_smirnov(Sample([1.0, 2.0]), Sample([1.0, 2.0])).value == 1.0
    with pytest.raises(ValueError, match="None of the specified argument names"):
        kolmogorov_smirnov(comparison_dataset=[1.0])
