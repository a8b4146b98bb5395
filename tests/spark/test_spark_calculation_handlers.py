"""The Spark histogram handler, its bucket count and the Kolmogorov-Smirnov test, against the
values the core computes on the same samples."""

import math

import numpy as np
import pytest
from scipy import stats

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def ch(spark):
    from tamrix_helmsy.spark import calculation_handlers
    return calculation_handlers


def frame(spark, values, kind="double"):
    return spark.createDataFrame([(v,) for v in values], f"v {kind}")


def test_bucket_count_keeps_the_maximum_in_the_last_bucket(spark, ch):
    df = frame(spark, [0.0, 1.9, 2.0, 9.99, 10.0, None, -1.0, 11.0])
    edges, counts = ch.computeNumericHistogram(df=df, value_col="v", max_val=10.0, min_val=0.0,
                                               bins=5)
    assert edges == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    assert counts == [2, 1, 0, 0, 2]


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_numeric_histogram_counts_every_value_and_matches_numpy(spark, ch, bucket_type):
    base = [0.1 * i for i in range(30)] + [None]
    shifted = [0.1 * i + 1.0 for i in range(30)]
    expected, new = ch.spark_histogram_handler(frame(spark, base), frame(spark, shifted),
                                               bucket_type=bucket_type)
    assert len(expected) == len(new) == 10
    assert math.isclose(sum(expected), 1.0) and math.isclose(sum(new), 1.0)
    if bucket_type == "bins":
        # Same edges as NumPy over both samples: the combined maximum is counted.
        present = [v for v in base if v is not None]
        edges = np.linspace(0.0, max(shifted), 11)
        assert np.allclose(new, np.histogram(shifted, edges)[0] / 30)
        assert np.allclose(expected, np.histogram(present, edges)[0] / 30)


def test_histogram_with_breakpoints_uses_only_the_outer_edges(spark, ch):
    expected, new = ch.spark_histogram_handler(frame(spark, [0.0, 4.0, 9.0]),
                                               frame(spark, [10.0]),
                                               breakpoints=[0, 1, 5, 10], number_of_bins=50)
    assert expected == pytest.approx([1 / 3, 1 / 3, 1 / 3]) and new == pytest.approx([0, 0, 1])


def test_categorical_histogram_aligns_categories_and_drops_nulls(spark, ch):
    expected, new = ch.spark_histogram_handler(frame(spark, ["a", "a", "b", None], "string"),
                                               frame(spark, ["b", "c"], "string"),
                                               is_categorical=True)
    assert expected == pytest.approx([2 / 3, 1 / 3, 0]) and new == pytest.approx([0, 0.5, 0.5])
    empty, only_new = ch.spark_histogram_handler(frame(spark, [None], "string"),
                                                 frame(spark, ["x"], "string"),
                                                 is_categorical=True)
    assert empty == [] and only_new == [1.0]


@pytest.mark.parametrize("first, second", [
    ([1.0, 2.0], [3.0, 4.0]),
    ([1.0, 1.0, 2.0, None, float("nan")], [2.0, 2.0, 5.0]),
    ([0.5, 1.5, 2.5, 3.5], [1.0, 2.0]),
    ([1.0, 2.0, 3.0], [3.0, 1.0, 2.0]),
], ids=["separated", "duplicates-and-missing", "interleaved", "same-values"])
def test_ks_statistic_equals_scipy(spark, ch, first, second):
    stat, prob = ch.spark_ks_2samp(frame(spark, first), frame(spark, second))
    present = [v for v in first if v is not None and not math.isnan(v)]
    assert stat == pytest.approx(stats.ks_2samp(present, second).statistic)
    n1, n2 = len(present), len(second)
    en = math.sqrt(n1 * n2 / (n1 + n2))
    assert prob == pytest.approx(stats.kstwobign.sf((en + 0.12 + 0.11 / en) * stat))


def test_ks_one_empty_sample_gives_no_statistic_and_neither_fails(spark, ch):
    assert ch.spark_ks_2samp(frame(spark, [None]), frame(spark, [1.0])) == (None, 1.0)
    with pytest.raises(ZeroDivisionError):
        ch.spark_ks_2samp(frame(spark, [None]), frame(spark, [None]))


def test_drift_measures_dispatch_to_the_spark_handlers(spark, ch):
    from tamrix_helmsy.core.calculation_handlers import get_calculation_handler, \
        get_histogram_calculator

    df = frame(spark, [1.0])
    assert get_histogram_calculator(type(df)) is ch.spark_histogram_handler
    assert get_calculation_handler("ks_2samp", type(df)) is ch.spark_ks_2samp


def test_core_drift_measures_on_spark_samples(spark, ch):
    from tamrix_helmsy.core.measures.drift_measures import kolmogorov_smirnov, psi

    a, b = frame(spark, [1.0, 2.0, 3.0]), frame(spark, [3.0, 4.0, 5.0])
    result = kolmogorov_smirnov(a, b)
    assert getattr(result, "value", result) == pytest.approx(ch.spark_ks_2samp(a, b)[1])
    shifted = psi(a, b, breakpoints=[1.0, 3.0, 5.0])
    assert getattr(shifted, "value", shifted) > 0


@pytest.mark.parametrize("method", ["scott", "rice"])
def test_shared_bin_edges_of_two_spark_datasets_equal_the_members_road(spark, Dataset, method):
    from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
    from tamrix_helmsy.core.datasets.utils import calculate_histogram_bin_breakpoints

    class Members(Dataset):
        # Any own statistic member sends the edges through the members, one query each.
        def feature_max(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
            return super().feature_max(name, dataset_segment, mask)

    def pair(cls):
        made = []
        for shift, rows in ((0.0, 40), (0.7, 30)):
            values = [(float(i % 7) * 0.37 + shift, i % 2, i) for i in range(rows)]
            values[3] = (None, 1, 3)
            df = spark.createDataFrame(values, "x double, label int, n long")
            made.append(cls(training_data=df, feature_names=["x", "n"], target_name="label",
                            continuous_features=["x", "n"]))
        return made

    for name in ("x", "n"):
        ours = calculate_histogram_bin_breakpoints(*pair(Dataset), name, method=method)
        members = calculate_histogram_bin_breakpoints(*pair(Members), name, method=method)
        np.testing.assert_array_equal(ours, members)
