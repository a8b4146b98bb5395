"""Histograms and profiles of Spark datasets: the per-column members, the many-column summaries
that snapshots take (which must give the same results) and the agreement with pandas datasets."""

import datetime as dt
import decimal
import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.dataprofile import FeatureType

D = decimal.Decimal
N = 101  # one value more than a histogram encodes


def dataset(Dataset, spark, columns, schema, continuous=(), categorical=(), ids=(), dates=()):
    """A dataset over the given columns (the last one the target) split in three parts."""
    rows = list(zip(*columns.values()))
    frame = spark.createDataFrame(rows, schema)
    parts = frame.randomSplit([0.5, 0.3, 0.2], seed=7)
    names = list(columns)[:-1]
    return Dataset(training_data=parts[0], validation_data=parts[1], testing_data=parts[2],
                   feature_names=names, continuous_features=list(continuous),
                   categorical_features=list(categorical), id_features=list(ids),
                   date_features=list(dates))


def summary(ds, names, bins=15):
    from tamrix_helmsy.spark.datasets.base_spark_dataset import _summary_histograms
    return dict(zip(names, _summary_histograms(ds, names, bins)))


def per_column(ds, names, bins=15):
    results = {}
    for name in names:
        try:
            results[name] = ds.histogram(name, bins)
        except Exception as error:  # the summary reports a column's error in its place
            results[name] = error
    return results


def same(left, right):
    if isinstance(left, BaseException):
        return type(left) is type(right) and str(left) == str(right)
    return type(left) is type(right) and left == right


# Histogram shapes: the summary road, checked against the values the histogram must give --------

SHAPES = {
    "enc123": [[1, 2, 3][i % 3] for i in range(N)],
    "enc05": [[0, 5][i % 2] for i in range(N)],
    "enc10": [[10, 20, 30, 40][i % 4] for i in range(N)],
    "encneg": [[-3, -1, 0][i % 3] for i in range(N)],
    "whole": [float(i % 2 + 1) for i in range(N)],
    "h100": [i % 100 for i in range(N)],
    "h101": list(range(N)),
    "r150": [i * 1.5 for i in range(N)],
    "frac": [i % 2 + 0.5 for i in range(N)],
    "single": [5] * N,
    "single_frac": [2.5] * N,
    "dec": [D(i % 3) + D("0.50") for i in range(N)],
    "text": ["a" if i % 4 < 2 else "bc"[i % 2] for i in range(N)],
    "flag": [i % 3 == 0 for i in range(N)],
    "empty": [None] * N,
    "y": [i % 2 for i in range(N)],
}
SHAPES_SCHEMA = ("enc123 int, enc05 long, enc10 short, encneg int, whole double, h100 int, "
                 "h101 int, r150 double, frac double, single int, single_frac double, "
                 "dec decimal(6,2), text string, flag boolean, empty string, y int")


@pytest.fixture(scope="module")
def shapes(Dataset, spark):
    names = list(SHAPES)[:-1]
    ds = dataset(Dataset, spark, SHAPES, SHAPES_SCHEMA, continuous=names)
    return summary(ds, names + ["y"])


@pytest.mark.parametrize("name, labels, counts", [
    ("enc123", ["1", "2", "3"], [34, 34, 33]),
    ("enc05", ["0", "4"], [51, 50]),  # the midpoint 3.75 of the second bin
    ("enc10", ["10", "21", "29", "36"], [26, 25, 25, 25]),
    ("encneg", ["-3", "-2", "0"], [34, 0, 67]),  # midpoints -1.5 and -0.5, halves to even
    ("whole", ["1", "2"], [51, 50]),
    ("single", ["5"], [N]),
    ("single_frac", ["2.5"] * 16, [0] * 14 + [N]),  # a single value counts in the last bin
], ids=lambda v: v if isinstance(v, str) else None)
def test_encoded_and_single_valued_histograms(shapes, name, labels, counts):
    assert shapes[name] == [labels, counts]


def test_ranged_histograms(shapes):
    assert shapes["h100"][0] == [str(v) for v in range(100)] and len(shapes["h100"][1]) == 100
    labels, counts = shapes["h101"]
    assert len(labels) == 16 and len(counts) == 15 and sum(counts) == N
    assert shapes["r150"][0] == [f"{10.0 * i}" for i in range(16)]
    assert len(shapes["frac"][0]) == 16 and shapes["frac"][1][0] == 51
    assert shapes["dec"][0][:2] == ["0.50", "0.63"] and shapes["dec"][0][-1] == "2.50"


def test_categorical_histograms(shapes):
    # Largest count first, equal counts by value; a tuple, unlike the numeric lists.
    assert shapes["text"] == (["a", "b", "c"], [51, 25, 25])
    assert shapes["flag"] == (["False", "True"], [67, 34])
    assert shapes["empty"] == ([], [])
    assert shapes["y"] == [["0", "1"], [51, 50]]


def test_histogram_names(Dataset, spark):
    ds = dataset(Dataset, spark, {"Age": [1, 2], "y": [0, 1]}, "Age int, y int", continuous=["Age"])
    with pytest.raises(ValueError, match="^No feature, protected feature or target age in dataset.$"):
        ds.histogram("age")
    assert isinstance(summary(ds, ["age"])["age"], ValueError)


# The summary road gives what the per-column histograms give -----------------------------------

MIXED = {
    "n_int": [None if i % 7 == 0 else i % 5 for i in range(N)],
    "n_double": [None if i % 11 == 0 else math.nan if i % 13 == 0 else i / 7 for i in range(N)],
    "n_dec": [None if i % 9 == 0 else D(i) / D(8) for i in range(N)],
    "n_single": [None if i % 2 else 3 for i in range(N)],
    "n_inf": [math.inf if i == 3 else float(i % 4) for i in range(N)],
    "text": [None if i % 6 == 0 else f"v{i % 4}" for i in range(N)],
    "t.x`y": [f"w{i % 3}" for i in range(N)],
    "flag": [None if i % 10 == 0 else i % 3 == 0 for i in range(N)],
    "day": [dt.date(2021, 1, 1 + i % 5) for i in range(N)],
    "at": [dt.datetime(2021, 1, 1, i % 3) for i in range(N)],
    "arr": [[i % 2] for i in range(N)],
    "y": [i % 3 for i in range(N)],
}
MIXED_SCHEMA = ("n_int int, n_double double, n_dec decimal(10,3), n_single long, n_inf double, "
                "text string, `t.x``y` string, flag boolean, day date, at timestamp, "
                "arr array<int>, y int")


def test_summary_equals_the_per_column_histograms(Dataset, spark):
    names = list(MIXED)
    ds = dataset(Dataset, spark, MIXED, MIXED_SCHEMA, continuous=names[:-1])
    sc = spark.sparkContext
    jobs = {}
    for road, compute in (("summary", summary), ("per_column", per_column)):
        sc.setJobGroup(road, road)
        jobs[road] = (compute(ds, names), len(sc.statusTracker().getJobIdsForGroup(road)))
    sc.setJobGroup("", "")
    together, apart = jobs["summary"][0], jobs["per_column"][0]
    for name in names:
        assert same(together[name], apart[name]), name
    assert isinstance(together["n_inf"], OverflowError)
    assert together["n_single"] == [["3"], [51]]
    # The summary takes a few jobs for all columns (and the columns it cannot take, n_inf and
    # arr, their own); the per-column road a few for each.
    assert jobs["summary"][1] * 3 < jobs["per_column"][1]


# Profiles ---------------------------------------------------------------------------------------

PROFILED = {
    "uid": [None if i == 4 else i for i in range(12)],
    "when": [dt.datetime(2021, 1, 1 + i % 3) for i in range(12)],
    "amount": [None if i == 1 else math.nan if i == 2 else float(i) for i in range(12)],
    "count": [i % 4 for i in range(12)],
    "city": [None if i % 5 == 0 else "ab"[i % 2] for i in range(12)],
    "label": [i % 2 for i in range(12)],
}
PROFILED_SCHEMA = "uid long, when timestamp, amount double, count int, city string, label int"


@pytest.fixture(scope="module")
def profiled(Dataset, spark):
    return dataset(Dataset, spark, PROFILED, PROFILED_SCHEMA, continuous=["amount", "count"],
                   categorical=["city"], ids=["uid"], dates=["when"])


def fields(profile):
    return [(p.feature, p.type, p.distinct_values, p.minimum, p.maximum, p.missing_values,
             p.missing_values_percentage, p.condition) for p in profile.feature_profiles]


def equal_fields(left, right):
    flat = lambda rows: [v for row in rows for v in row]
    return all(a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a)
                          and math.isnan(b)) for a, b in zip(flat(left), flat(right))) and len(
        left) == len(right)


def test_profile_together_equals_the_per_column_profiles(profiled, Dataset):
    class OwnProfiles(type(profiled)):
        calls = []

        def get_feature_profile(self, feature, feature_vals, atype):
            self.calls.append(feature)
            return super().get_feature_profile(feature, feature_vals, atype)

    together = fields(profiled.generate_data_profile())
    one_by_one = OwnProfiles.__new__(OwnProfiles)
    one_by_one.__dict__.update(profiled.__dict__)
    apart = fields(one_by_one.generate_data_profile())
    assert OwnProfiles.calls == ["uid", "when", "amount", "count", "city", "label"]
    assert equal_fields(together, apart), (together, apart)
    by_name = {row[0]: row for row in together}
    # NaN is missing: the extremes are those of the present values.
    assert by_name["amount"][1:7] == (FeatureType.Continuous, 12, 0.0, 11.0, 2, 2 / 12)
    assert by_name["city"][1:3] == (FeatureType.Categorical, 2) and by_name["city"][5] == 3
    assert by_name["uid"][1:3] == (FeatureType.ID, 11)
    start = dt.datetime(2021, 1, 1).timestamp()
    assert by_name["when"][3:5] == (start, start + 2 * 86400)
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        profiled.generate_data_profile(group_by="city")


def test_profiles_and_categories_agree_with_pandas(profiled):
    from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    frame = pd.DataFrame(PROFILED)
    frame["uid"] = frame["uid"].astype("Int64")
    frame["city"] = frame["city"].astype(object)
    pandas_ds = SimplePandasDataset(
        x_train=frame.drop(columns="label"), y_train=frame["label"], target_name="label",
        feature_names=list(frame.columns[:-1]), continuous_features=["amount", "count"],
        categorical_features=["city"], id_features=["uid"], date_features=["when"])
    spark_profiles = {row[0]: row for row in fields(profiled.generate_data_profile())}
    pandas_profiles = {row[0]: row for row in fields(pandas_ds.generate_data_profile())}
    for name in ("uid", "amount", "count", "city", "label"):
        assert equal_fields([spark_profiles[name]], [pandas_profiles[name]]), name
    for name in ("city", "count", "label"):
        assert profiled.get_feature_categories(name) == pandas_ds.get_feature_categories(name)


def test_charting_summaries_take_the_summary_road(profiled, spark, fresh_library_session):
    from tamrix_helmsy.core import charting

    sc = spark.sparkContext
    sc.setJobGroup("charting", "charting")
    stored = charting.generate_summary_histograms(profiled)
    jobs = len(sc.statusTracker().getJobIdsForGroup("charting"))
    sc.setJobGroup("", "")
    assert list(stored) == ["amount", "count", "city", "label"] and jobs <= 4

    class OwnHistograms(type(profiled)):
        asked = []

        def histogram(self, feature_name, bins=15):
            self.asked.append(feature_name)
            return super().histogram(feature_name, bins)

    own = OwnHistograms.__new__(OwnHistograms)
    own.__dict__.update(profiled.__dict__)
    own._overall_checksum = "other"
    assert charting.generate_summary_histograms(own) == stored
    assert OwnHistograms.asked == ["amount", "count", "city", "label"]


def test_a_dataset_remembers_its_profile_counts(Dataset, spark):
    ds = dataset(Dataset, spark, PROFILED, PROFILED_SCHEMA, continuous=["amount", "count"],
                 categorical=["city"], ids=["uid"], dates=["when"])
    names = ["amount", "count", "city", "label"]
    first = fields(ds.generate_data_profile())
    sc = spark.sparkContext
    sc.setJobGroup("again", "again")
    again = fields(ds.generate_data_profile())
    profile_jobs = len(sc.statusTracker().getJobIdsForGroup("again"))
    together = summary(ds, names)
    jobs = len(sc.statusTracker().getJobIdsForGroup("again"))
    sc.setJobGroup("", "")
    # The second profile starts no job; the histograms take the profile's counts and extremes.
    assert equal_fields(first, again) and profile_jobs == 0 and jobs <= 3
    fresh = dataset(Dataset, spark, PROFILED, PROFILED_SCHEMA, continuous=["amount", "count"],
                    categorical=["city"], ids=["uid"], dates=["when"])
    apart = per_column(fresh, names)
    for name in names:
        assert same(together[name], apart[name]), name
