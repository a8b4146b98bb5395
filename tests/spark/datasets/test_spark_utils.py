"""Frame hashes, column kinds and numeric histograms computed by Spark."""

import decimal

import pytest

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def utils(spark):
    from tamrix_helmsy.spark.datasets import utils
    return utils


def test_module_binds_the_spark_names_it_uses(utils):
    from pyspark.sql import DataFrame, functions

    assert utils.SparkDataFrame is DataFrame and utils.spark_sum is functions.sum
    assert utils.hash_df.__annotations__ == {"df": "SparkDataFrame", "return": "int"}
    for name in ("hash_df", "computeNumericHistogram", "computeNumericHistogram2",
                 "guess_cont_cat_col"):
        assert getattr(utils, name).__doc__


def wrapped(value):
    return (value + 2**63) % 2**64 - 2**63


def test_hash_df_sums_row_hashes_exactly_and_wraps_like_spark(spark, utils):
    from pyspark.sql import functions as F

    # Names that Spark would read as a nested field or fail on.
    df = spark.createDataFrame([(i, f"row {i}") for i in range(40)], "`a.b` long, `c``d` string")
    row_hashes = [r[0] for r in df.select(F.xxhash64(F.col("`a.b`"), F.col("`c``d`"))).collect()]
    assert sum(row_hashes) != wrapped(sum(row_hashes))  # the 64-bit sum overflows
    expected = wrapped(sum(row_hashes))
    ansi = spark.conf.get("spark.sql.ansi.enabled")
    try:
        for mode in ("true", "false"):
            spark.conf.set("spark.sql.ansi.enabled", mode)
            assert utils.hash_df(df) == expected
        # With ANSI off Spark wraps its own sum: the same value.
        assert df.select(F.sum(F.xxhash64("`a.b`", "`c``d`"))).first()[0] == expected
    finally:
        spark.conf.set("spark.sql.ansi.enabled", ansi)
    # Row order and partitioning do not matter; an empty frame hashes to 0.
    assert utils.hash_df(df.orderBy(F.col("`a.b`").desc()).repartition(3)) == expected
    assert utils.hash_df(df.limit(0)) == 0


def test_guess_cont_cat_col(spark, utils):
    rows = [(7, i, 1.0, "t", decimal.Decimal(i % 3), i % 5) for i in range(1001)]
    df = spark.createDataFrame(rows, "`one.value` int, many long, flat double, Text string, "
                                     "dec decimal(4,0), small int")
    # 1 distinct value of 1001 rows is under the 0.001 share; 3 and 5 are not.
    assert utils.guess_cont_cat_col(df) == (["Text", "one.value"], ["dec", "flat", "many", "small"])
    with pytest.raises(ZeroDivisionError):
        utils.guess_cont_cat_col(df.limit(0))
    assert utils.guess_cont_cat_col(df.select("flat", "Text").limit(0)) == (["Text"], ["flat"])


def test_guess_counts_a_null_as_a_distinct_value(spark, utils):
    # 2 distinct values (7 and null) of 2000 rows reach the 0.001 share; 1 does not.
    df = spark.createDataFrame([(None if i == 0 else 7, 7, i) for i in range(2000)],
                               "with_null long, one int, many long")
    assert df.select("with_null").distinct().count() == 2
    assert utils.guess_cont_cat_col(df) == (["one"], ["many", "with_null"])


def test_guess_at_the_threshold_and_far_above_it(spark, utils):
    # 20,000 rows: 20 distinct values (a null counting as one) reach the 0.001 share, 19 do not;
    # all the whole-valued columns are judged by one aggregate.
    df = spark.range(20000).selectExpr(
        "CASE WHEN id % 100 = 0 THEN NULL ELSE id % 18 END AS below",
        "CASE WHEN id % 100 = 0 THEN NULL ELSE id % 19 END AS at",
        "id % 25 AS above", "id AS every", "CAST(id % 7 AS DECIMAL(3, 0)) AS dec")
    sc = spark.sparkContext
    sc.setJobGroup("guess", "guess")
    assert utils.guess_cont_cat_col(df) == (["below", "dec"], ["above", "at", "every"])
    jobs = len(sc.statusTracker().getJobIdsForGroup("guess"))
    sc.setJobGroup("", "")
    assert jobs == 1
    assert utils.guess_cont_cat_col(df.select("above", "every")) == ([], ["above", "every"])


@pytest.mark.parametrize("values, bins, edges, counts", [
    ([0, 5, 10], 2, [0.0, 5.0, 10.0], [1, 2]),
    ([0, 0, 10], 4, [0.0, 2.5, 5.0, 7.5, 10.0], [2, 0, 0, 1]),
    ([1, None, 3], 2, [1.0, 2.0, 3.0], [1, 1]),
    ([0, 10], 3, [0.0, 3.3333333333333335, 6.666666666666667, 10.0], [1, 0, 1]),
    # One value: its rows count in the last bin, as rows equal to the maximum do.
    ([5, 5, None, 5], 3, [5.0, 5.0, 5.0, 5.0], [0, 0, 3]),
], ids=["maximum-in-last-bin", "empty-bins", "null-not-counted", "thirds", "single-value"])
def test_compute_numeric_histogram(spark, utils, values, bins, edges, counts):
    df = spark.createDataFrame([(v,) for v in values], "`v.x` long")
    assert utils.computeNumericHistogram(df, "v.x", bins) == (edges, counts)


def test_compute_numeric_histogram_decimals_and_failures(spark, utils):
    D = decimal.Decimal
    df = spark.createDataFrame([(D("1.50"),), (D("2.50"),), (D("3.50"),)], "d decimal(5,2)")
    edges, counts = utils.computeNumericHistogram(df, "d", 2)
    assert edges == [D("1.50"), D("2.50"), D("3.50")] and counts == [1, 2]
    nulls = spark.createDataFrame([(None,)], "v double")
    with pytest.raises(TypeError):
        utils.computeNumericHistogram(nulls, "v", 3)
    with pytest.raises(ZeroDivisionError):
        utils.computeNumericHistogram(df, "d", 0)
    with pytest.raises(ValueError, match="bins is -1"):
        utils.computeNumericHistogram(df, "d", -1)


def test_compute_numeric_histogram2_counts_inside_the_bounds(spark, utils):
    df = spark.createDataFrame([(v,) for v in (-1, 0, 5, 10, 12, None)], "v int")
    assert utils.computeNumericHistogram2(df, "v", 10, 0, 2) == ([0.0, 5.0, 10.0], [1, 1])
    assert utils.computeNumericHistogram2(df, "v", 5, 5, 1) == ([5.0, 5.0], [0])
