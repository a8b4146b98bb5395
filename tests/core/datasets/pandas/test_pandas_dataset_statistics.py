"""Histograms, data profiles, feature statistics and row checks of pandas datasets."""
import math

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
from tamrix_helmsy.core.datasets.dataprofile import FeatureType
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def make(x, y, *, cat=(), cont=None, ids=(), dates=(), split=None, **kw):
    names = list(x.columns)
    cont = [n for n in names if n not in cat and n not in ids and n not in dates] if cont is None else cont
    if split is None:
        parts = dict(x_train=x, y_train=y)
    else:
        a, b = split
        parts = dict(x_train=x.iloc[:a], y_train=y.iloc[:a], x_valid=x.iloc[a:b], y_valid=y.iloc[a:b],
                     x_test=x.iloc[b:], y_test=y.iloc[b:])
    return SimplePandasDataset(**parts, feature_names=names, categorical_features=list(cat),
                               continuous_features=list(cont), id_features=list(ids),
                               date_features=list(dates), target_name=y.name, **kw)


def hist_of(values, bins=15):
    x = pd.DataFrame({"v": values, "k": range(len(values))})
    return make(x, pd.Series([0] * len(values), name="y"), cat=["v"] if x["v"].dtype == object else ()).histogram("v", bins)


@pytest.mark.parametrize(
    "values, expected",
    [
        (["a", "b", "a", None], [["a", "b"], [2, 1]]),
        ([1, 2, 3, 4, 5, 5], [["1", "2", "3", "4", "5"], [1, 1, 1, 1, 2]]),
        ([1, 3, 3], [["1", "2"], [1, 2]]),
        ([None, None], [[], []]),
        ([np.nan, np.nan, np.nan], [[], []]),
        ([1.0, -np.inf, 2.0, np.inf, np.inf], [["-inf", "1", "2", "inf"], [1, 1, 1, 2]]),
        ([np.inf, np.nan], [["inf"], [1]]),
    ],
    ids=["text", "encoded-ints", "midpoint-rounds-to-even", "all-missing-text", "all-missing-float",
         "infinite-values", "only-infinite"],
)
def test_histogram_paths(values, expected):
    assert hist_of(values) == expected


def test_histogram_unencoded_bins_and_limit():
    labels, counts = hist_of(list(range(100)) + [np.nan])
    assert len(labels) == 100 and labels[:2] == ["0", "1"] and sum(counts) == 100
    labels, counts = hist_of(list(range(101)), bins=4)
    assert labels == ["-0.1", "25.0", "50.0", "75.0"] and sum(counts) == 101
    labels, _ = hist_of([1.0, 2.5, 3.0], bins=3)
    assert len(labels) == 3


def test_histogram_covers_all_splits_target_and_unknown_name():
    x = pd.DataFrame({"a": [1, 1, 2, 2, 3, 3]})
    d = make(x, pd.Series(["n", "y", "y", "n", "y", "y"], name="t"), split=(2, 4))
    assert d.histogram("a") == [["1", "2", "3"], [2, 2, 2]]
    assert sorted(zip(*d.histogram("t"))) == [("n", 2), ("y", 4)]
    with pytest.raises(ValueError, match="^No feature, protected feature, prediction or target zz in dataset.$"):
        d.histogram("zz")


def test_histogram_of_dates_counts_each_timestamp():
    x = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-01-01", "2021-05-05"])})
    d = make(x, pd.Series([1, 2, 3], name="y"), dates=["d"])
    assert d.histogram("d") == [["2020-01-01 00:00:00", "2021-05-05 00:00:00"], [2, 1]]


@pytest.fixture
def profiled():
    x = pd.DataFrame({
        "f1": ["a", "a", "b", None] * 5,
        "f2": [1.0, 2.0, np.nan, 4.0] * 5,
        "id": list(range(20)),
        "d": pd.to_datetime(["1970-01-02", "1970-01-03", None, "1970-01-02"] * 5),
    })
    y = pd.Series([0.5, 1.5, 2.5, 3.5] * 5, name="t")
    return make(x, y, cat=["f1"], ids=["id"], dates=["d"], split=(12, 16), target_categorical=False)


def test_generate_data_profile_whole_dataset(profiled):
    profile = profiled.generate_data_profile()
    assert profile.name == "" and profile.hash == profiled.overall_checksum
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["f1", "f2", "id", "d", "t"]
    f1, f2, d, t = by_name["f1"], by_name["f2"], by_name["d"], by_name["t"]
    assert (f1.type, f1.distinct_values, f1.missing_values, f1.missing_values_percentage) == (
        FeatureType.Categorical, 2, 5, 0.25)
    assert math.isnan(f1.minimum) and math.isnan(f1.maximum)
    assert (f2.type, f2.distinct_values, f2.minimum, f2.maximum, f2.missing_values) == (
        FeatureType.Continuous, 20, 1.0, 4.0, 5)
    assert (d.type, d.minimum, d.maximum, d.distinct_values) == (FeatureType.Date, 86_400 * 10**9, 2 * 86_400 * 10**9, 2)
    assert by_name["id"].type == FeatureType.ID and t.type == FeatureType.Continuous
    assert all(p.condition is None for p in profile.feature_profiles)


def test_generate_data_profile_grouped_conditions_and_shares(profiled):
    profile = profiled.generate_data_profile(group_by="f1")
    conditions = [p.condition for p in profile.feature_profiles if p.feature == "f2"]
    assert conditions == ['"f1" = "a"', '"f1" = "b"', '"f1" = None']
    # The missing group holds the rows whose group value is missing, not an empty selection.
    missing = [p for p in profile.feature_profiles if p.condition == '"f1" = None']
    assert {p.feature: p.missing_values for p in missing}["f1"] == 5
    group_a = {p.feature: p for p in profile.feature_profiles if p.condition == '"f1" = "a"'}
    assert group_a["f2"].distinct_values == 20 and group_a["f2"].missing_values_percentage == 0.0
    levels = make(pd.DataFrame({"level": [1, 2, 1]}), pd.Series([1, 2, 3], name="y"))
    assert {p.condition for p in levels.generate_data_profile("level").feature_profiles} == {
        '"level" = 1', '"level" = 2'}


def test_profiles_of_empty_groups_and_datasets_have_no_range():
    x = pd.DataFrame({"g": [1.0, np.nan], "c": [np.nan, 2.0], "d": pd.to_datetime([None, "2020-01-01"])})
    d = make(x, pd.Series([1, 2], name="y"), dates=["d"])
    profile = d.generate_data_profile(group_by="g")
    nan_group = {p.feature: p for p in profile.feature_profiles if p.condition == '"g" = nan'}
    assert nan_group["c"].maximum == 2.0 and nan_group["d"].missing_values == 0
    one_group = {p.feature: p for p in profile.feature_profiles if p.condition == '"g" = 1.0'}
    assert math.isnan(one_group["c"].minimum) and math.isnan(one_group["d"].minimum)
    empty = make(x.iloc[:0], pd.Series([], name="y", dtype="int64"), dates=["d"])
    for p in empty.generate_data_profile().feature_profiles:
        assert p.missing_values == 0 and p.missing_values_percentage == 0.0
        assert math.isnan(p.minimum)



def reference_profile_counts(values):
    """Distinct present values as a set of np.array(values) counts them, and missing entries."""
    missing = pd.isnull(values)
    return len(set(np.array(values)[np.logical_not(missing)])), int(np.count_nonzero(missing))


@pytest.mark.parametrize("values", [
    ["b", "a", "b", "c"] * 3,
    ["a", "a\x00", "b"],  # NumPy's strings drop trailing NULs
    np.array(["a", "a\x00", "b"], dtype=object),  # an object array keeps them
    ["a", None, "b", float("nan"), "a"],
    [1, "1", "a", 1.0],
    [True, 1, "x"],
    [],
    np.array([0.0, -0.0, 1.5, np.nan, 1.5]),
    np.array([3, 1, 3, 2], dtype=np.int64),
    np.array([True, False, True]),
], ids=["text", "text-nul", "object-array-nul", "text-missing", "mixed", "bool-int-text", "empty",
        "floats-signed-zero", "ints", "bools"])
def test_feature_profile_distinct_and_missing_counts(values):
    x = pd.DataFrame({"v": range(3)})
    d = make(x, pd.Series([0, 1, 0], name="y"))
    got = d.get_feature_profile("v", values, FeatureType.Categorical)
    assert (got.distinct_values, got.missing_values) == reference_profile_counts(values)


def test_to_dataframe_has_the_values_and_types_of_convert_dtypes_in_a_copy():
    x = pd.DataFrame({
        "fraction": [0.5, np.nan, np.inf, -0.0],
        "whole": [1.0, 2.0, np.nan, 4.0],  # whole numbers: Int64
        "empty": [np.nan] * 4,
        "narrow": np.array([1.5, 2, 3, 4], dtype="float32"),
        "text": ["x", None, "y", "z"],
        "count": [1, 2, 3, 4],
        "flag": [True, False, True, True],
    })
    d = make(x, pd.Series([0.5, 1, 2, 3], name="y"), cat=["text"])
    stored = d._all_data.dtypes.copy()
    with np.errstate(invalid="ignore"):
        expected = d._all_data.convert_dtypes()
        frame = d.to_dataframe()
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert d._all_data.dtypes.equals(stored)
    frame.iloc[0, 0] = 99.0
    assert d._all_data.iloc[0, 0] == 0.5

@pytest.fixture
def stats():
    x = pd.DataFrame({"n": [1.0, 3.0, np.nan, 5.0, 7.0, 9.0], "s": ["b", "a", None, "b", "c", "a"],
                      "k": [2, 2, 2, 2, 2, 2]})
    return make(x, pd.Series([0, 1, 0, 1, 1, 0], name="y"), cat=["s"], split=(2, 4))


def test_feature_statistics(stats):
    assert stats.median("n") == 5.0 and stats.mean("n") == 5.0
    assert stats.quantiles("n", [0.0, 0.5, 1.0]) == [1.0, 5.0, 9.0]
    assert stats.feature_min("s") == "a" and stats.feature_max("s") == "c"
    assert stats.feature_max("n") == 9.0
    assert stats.median("n", DatasetSegment.TRAINING) == 2.0
    assert math.isnan(stats.mean("n", DatasetSegment.TESTING, "`n` > 100"))
    assert stats.all_identical("k") and not stats.all_identical("y")
    assert stats.get_feature_categories("y") == (0, 1)
    assert stats.get_feature_categories("nope") == ()
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        stats.all_identical("nope")
    assert stats.is_numerical("n") and not stats.is_numerical("s")


def test_categories_of_text_with_missing_value_sort_missing_last(stats):
    assert stats.get_feature_categories("s") == ("a", "b", "c", None)
    assert not stats.all_identical("s", DatasetSegment.VALIDATION)


def test_feature_combined_std(stats):
    a = make(pd.DataFrame({"v": [1.0, 3.0]}), pd.Series([0, 1], name="y"))
    b = make(pd.DataFrame({"v": [5.0]}), pd.Series([0], name="y"))
    assert a.feature_combined_std(b, "v") == pytest.approx(math.sqrt(8 / 3))

    class Other:
        data_backend = "elsewhere"

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        a.feature_combined_std(Other(), "v")


@pytest.fixture
def checks():
    x = pd.DataFrame({"cust": [17, 18, 19, 20, 21], "lo": [1, 5, 2, 2, np.nan], "hi": [2, 3, 2, 2, 1],
                      "code": ["A", "B", "A", "A", None]})
    y = pd.Series([1, 0, 1, 1, 0], name="y")
    return make(x, y, cat=["code"], ids=["cust"], split=(2, 4))


def test_column_ordering_violations(checks):
    rows = list(checks.check_column_ordering_violations("hi", "lo"))
    assert [label for label, _ in rows] == [1]
    assert list(rows[0][1].index) == ["order_violation_id", "lo", "hi"]
    assert rows[0][1]["order_violation_id"] == "cust=18"  # the object column keeps integers as they are
    plain = list(checks.check_column_ordering_violations("hi", "lo", ids=()))
    assert plain[0][1]["order_violation_id"] == 1
    with pytest.raises(ValueError, match="^Feature or target zz does not exist.$"):
        checks.check_column_ordering_violations("zz", "lo")
    with pytest.raises(ValueError, match="^lo is not a valid id feature.$"):
        checks.check_column_ordering_violations("hi", "lo", ids=("lo",))


def test_duplicate_row_violations(checks):
    rows = list(checks.check_duplicate_row_violations(("lo", "hi", "code", "code"), ids=()))
    assert [label for label, _ in rows] == [0, 1]
    assert [r["duplicate_record_id"] for _, r in rows] == [0, 1]
    assert "duplicate_count" not in rows[0][1].index
    # With every feature compared, the id column makes the rows distinct.
    assert list(checks.check_duplicate_row_violations()) == []
    with_ids = list(checks.check_duplicate_row_violations(("lo", "hi"), ids=("cust",)))
    assert [r["duplicate_record_id"] for _, r in with_ids] == ["cust=19", "cust=20"]


def test_missing_ids(checks):
    rows = list(checks.check_missing_ids("code"))
    assert [label for label, _ in rows] == [4]
    assert rows[0][1]["missing_record_id"] == "cust=21"
    assert [r["missing_record_id"] for _, r in checks.check_missing_ids("code", primary_ids=[])] == [4]
    assert list(checks.check_missing_ids("cust")) == []


def test_empty_splits_keep_column_types_of_the_combined_data():
    x = pd.DataFrame({"a": [1, 2, 3], "b": [1.5, 2.5, 3.5]})
    d = make(x, pd.Series([True, False, True], name="y"))
    assert d._all_data.dtypes.astype(str).tolist() == ["int64", "float64", "bool"]
    assert d.histogram("a") == [["1", "2", "3"], [1, 1, 1]]
