"""The association statistics of the rule engine's feature reduction: dense ranks, Spearman and
Pearson coefficients, the chi-squared statistic, Cramér's V and the Kruskal-Wallis test."""

import math

import numpy as np
import pytest
from scipy import stats

from tamrix_helmsy.engine.anomaly_detection.core import wrapper_rules_helpers as w

NAN = float("nan")


@pytest.mark.parametrize("values, ranks", [
    ([10, 20, 20, 30], [1, 2, 2, 3]),
    ([3.0, NAN, 1.0], [2, 3, 1]),
    ([5.0], [1]),
    ([NAN, 2.0, NAN], [3, 1, 2]),
], ids=["ties-share-a-rank", "nan-above-numbers", "single", "each-nan-its-own"])
def test_dense_ranks(values, ranks):
    got = w._rankdata(np.array(values, dtype=float))
    if values[0] is NAN:  # the order among NaNs is the sort's own
        assert sorted(got) == [1, 2, 3] and got[1] == 1
    else:
        assert got.tolist() == ranks
    assert got.dtype == np.float64


@pytest.mark.parametrize("x, y, expected", [
    ([1, 1, 2, 3], [1, 2, 3, 4], 0.9438798074485389),
    ([4, 4, 4], [1, 2, 3], 0.0),
    ([1], [7], 0.0),
], ids=["dense-not-average-ranks", "constant", "one-value"])
def test_spearman(x, y, expected):
    assert w._spearman_corr(np.array(x, float), np.array(y, float)) == pytest.approx(expected,
                                                                                     abs=1e-12)


def test_pearson_and_the_matrix_against_numpy():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(50, 4))
    data[:, 3] = 1.0  # a column without spread
    data[5, 1] = NAN
    assert w._pearson_corr(data[:, 0], data[:, 2]) == pytest.approx(
        np.corrcoef(data[:, 0], data[:, 2])[0, 1], rel=1e-12)
    assert math.isnan(w._pearson_corr(data[:, 1], data[:, 0]))
    assert w._pearson_corr(data[:, 0], data[:, 3]) == 0.0
    matrix = w._spearman_corr_matrix(data)
    ranks = np.column_stack([w._rankdata(data[:, j]) for j in range(4)])
    expected = np.corrcoef(ranks[:, :3], rowvar=False)
    np.testing.assert_allclose(matrix[:3, :3], expected, rtol=1e-12)
    assert matrix[3].tolist() == [0.0] * 4 and matrix[:, 3].tolist() == [0.0] * 4
    assert w._spearman_corr_matrix(np.empty((3, 0))).shape == (0, 0)


@pytest.mark.parametrize("table, chi2, v", [
    ([[10, 0], [0, 10]], 20.0, 1.0),
    ([[10, 10, 0, 0], [0, 0, 10, 10]], 40.0, 0.9733285267845752),
    ([[5, 5], [5, 5]], 0.0, 0.0),
    ([[10, 0], [0, 10], [0, 0]], 20.0, None),
    ([[0, 0], [0, 0]], 0.0, 0.0),
    ([[1, 0], [0, 1]], 2.0, 0.0),
    ([[3, 4, 5]], 0.0, 0.0),
], ids=["diagonal", "two-by-four", "independent", "zero-row", "all-zero", "total-two",
        "single-row"])
def test_chi_squared_and_cramers_v(table, chi2, v):
    array = np.array(table, dtype=float)
    assert w._chi2_contingency(array) == pytest.approx(chi2)
    if v is not None:
        assert w._cramers_v(array) == pytest.approx(v)


def test_kruskal_wallis():
    h, p = w._kruskal_wallis_test([np.array([1, 2, 3]), np.array([4, 5, 6])])
    assert h == pytest.approx(27 / 7) and p == pytest.approx(0.04953, abs=1e-5)
    assert p == pytest.approx(1 - stats.chi2.cdf(27 / 7, 1))
    h, _ = w._kruskal_wallis_test([np.array([1, 1]), np.array([1, 2])])
    assert h == pytest.approx(0.6)  # no tie correction (it would give 1.0)
    rng = np.random.default_rng(0)
    groups = [rng.normal(size=n) for n in (40, 300, 7)]  # beyond NumPy's pairwise block
    expected = stats.kruskal(*groups)
    got = w._kruskal_wallis_test(groups)
    assert got[0] == pytest.approx(expected.statistic, rel=1e-12)
    assert all(math.isnan(x) for x in w._kruskal_wallis_test([np.array([1.0])]))
    assert all(math.isnan(x) for x in w._kruskal_wallis_test([np.array([1.0, NAN]),
                                                              np.array([2.0])]))


@pytest.mark.parametrize("call, error", [
    (lambda: w._rankdata(np.array([])), IndexError),
    (lambda: w._spearman_corr(np.array([]), np.array([])), IndexError),
    (lambda: w._spearman_corr_matrix(np.empty((0, 2))), IndexError),
    (lambda: w._spearman_corr_matrix(np.array([1.0, 2.0])), IndexError),
    (lambda: w._pearson_corr(np.array([]), np.array([])), ZeroDivisionError),
    (lambda: w._pearson_corr(np.array([1.0, 2.0]), np.array([1.0])), IndexError),
    (lambda: w._chi2_contingency(np.array([1.0, 2.0])), ValueError),
    (lambda: w._cramers_v(np.array([1.0, 2.0])), ValueError),
], ids=["rank-empty", "spearman-empty", "matrix-no-rows", "matrix-1d", "pearson-empty",
        "pearson-short-y", "chi2-1d", "cramers-1d"])
def test_degenerate_input_raises_the_host_errors(call, error):
    with pytest.raises(error):
        call()
