"""Profiling steps: the feature profile of every segment and the protected statistics."""

import json
import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.steps as steps
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.measures import (Measure, cramersv, pearsons, pointbiserial,
                                         rankbiserial)
from tamrix_helmsy.core.metrics.bias import equal_opportunity
from tamrix_helmsy.core.store import Store

from _step_kit import like, make_dataset, run_on, segment_store

BIAS = BiasParams("gender", 1, 0, 1, 0)
ALL_MEASURES = dict(continuous_continuous_measure=like(pearsons),
                    categorical_categorical_measure=like(cramersv),
                    binary_continuous_measure=like(pointbiserial),
                    categorical_continuous_measure=like(rankbiserial))


def table_dataset(x, y=None, p=None, cont=None, seed=0):
    rng = np.random.default_rng(seed)
    n = len(x)
    y = pd.Series(rng.integers(0, 2, n) if y is None else y, name="label")
    p = pd.Series(rng.integers(0, 2, n) if p is None else p, name="gender")
    return make_dataset(x, y, p, cont=cont, target_name="label", protected_name="gender",
                        name="base")


def mixed_data(n=300, seed=5, integers=False):
    rng = np.random.default_rng(seed)
    if integers:
        x = pd.DataFrame({"a": rng.integers(-50, 50, n), "b": rng.integers(0, 4, n),
                          "k": np.full(n, 3), "big": rng.integers(0, 10**12, n)})
        return x, ["a", "k", "big"]
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 4, n).astype(float),
                      "c": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
                      "k": np.full(n, 2.0), "d": rng.integers(0, 3, n) * 1.5,
                      "m": np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 3, n)),
                      "e": rng.normal(size=n) * 1e6})
    return x, ["a", "c", "k", "e"]


def mixed_masks(x, seed=6):
    rng = np.random.default_rng(seed)
    n = len(x)
    rows = np.arange(n)
    return {0: rng.random(n) < 0.3, 1: np.zeros(n, bool), 2: rows == 5,
            3: np.isin(rows, [7, 9]), 4: x["b"].to_numpy() == 1.0, 5: rng.random(n) < 0.6,
            6: np.isin(rows, [1, 2, 3, 4])}


# Both roads -------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.parametrize(
    "integers, protected_values, target_values",
    [(False, 2, 2), (False, 3, 2), (False, 2, 3), (True, 2, 2)],
    ids=["binary", "three-protected-values", "three-classes", "whole-numbers"])
def test_kernel_and_per_call_roads_give_equal_tables(integers, protected_values, target_values):
    x, cont = mixed_data(integers=integers)
    rng = np.random.default_rng(7)
    dataset = table_dataset(x, rng.integers(0, target_values, len(x)),
                            rng.integers(0, protected_values, len(x)), cont=cont)
    bias = BiasParams("gender", [1, 2], 0, 1, 0)

    def run(profiler, stats):
        store = segment_store(dataset, mixed_masks(x), bias,
                              segment_bias_metrics={0: 0.3, 2: np.nan, 5: 0.1, 9: 0.5})
        pipeline = run_on(store, profiler, stats)
        return store, pipeline

    with np.errstate(all="ignore"):
        kernel, kernel_pipeline = run(steps.ProfilerStep(group_threshold=2),
                                      steps.ProtectedStatsStep(group_threshold=2))
        per_call, per_call_pipeline = run(
            steps.ProfilerStep(group_threshold=2, descriptive_metric=lambda v: np.mean(v)),
            steps.ProtectedStatsStep(group_threshold=2, **ALL_MEASURES))
    for key in ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                "issues_dataframe_final", "issues_summary", "profiler_json",
                "profiler_json_top5", "sampling_json", "issues_json", "issues__summary_json"):
        got, expected = getattr(kernel, key), getattr(per_call, key)
        if isinstance(got, str):
            assert got == expected, key
        else:
            pd.testing.assert_frame_equal(got, expected, check_exact=True, obj=key)
    # Pearson's r: NumPy adds the products in the order of its matrix product (Cramér's V and
    # the rank-biserial coefficient are equal to the last bit).
    for key in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        pd.testing.assert_frame_equal(getattr(kernel, key), getattr(per_call, key),
                                      check_exact=False, rtol=1e-12, atol=1e-12, obj=key)
    assert [(a.name, a.total_issues_tested, a.issues_found)
            for a in kernel_pipeline.aggregate_issues] == [
        (a.name, a.total_issues_tested, a.issues_found)
        for a in per_call_pipeline.aggregate_issues]
    assert len(kernel_pipeline.issues) == len(per_call_pipeline.issues)


# Profiles ---------------------------------------------------------------------------------


def profile_of(segment_statistic, all_statistic, index_threshold=20):
    """The profile row of one segment of 3 rows among 10, with statistics given outright."""
    dataset = table_dataset(pd.DataFrame({"f": np.arange(10.0)}))

    def statistic(values):
        return segment_statistic if len(values) == 3 else all_statistic

    store = segment_store(dataset, {0: np.arange(10) < 3}, segment_bias_metrics={0: 0.0})
    run_on(store, steps.ProfilerStep(statistic, index_threshold, group_threshold=1))
    return store.profiler_dataframe_clean.iloc[0]


@pytest.mark.parametrize(
    "s, a, index, comparison",
    [(2.0, 2.0, 100, "within_avg_interval"), (3.0, 2.5, 120, "within_avg_interval"),
     (1.21, 1.0, 121, "above_average"), (0.79, 1.0, 79, "below_average"),
     (0.8, 1.0, 80, "within_avg_interval"), (1.2349, 1.0, 123, "above_average"),
     (-0.507, 1.0, -50, "below_average"), (0.05, 0.0, 150, "above_average"),
     (-0.05, 0.0, 50, "below_average"), (0.0, 0.0, 100, "within_avg_interval"),
     (-1.0, -2.0, 150, "above_average"), (-3.0, -2.0, 50, "below_average")],
    ids=["equal", "120", "121", "79", "80", "truncated", "toward-zero", "zero-above",
         "zero-below", "zero-equal", "negative-above", "negative-below"])
def test_index_of_a_segment_statistic(s, a, index, comparison):
    row = profile_of(s, a)
    assert (row["feature_segment_index"], row["feature_index_ranking"]) == (index,
                                                                            abs(index - 100))
    assert row["comparison_with_average"] == comparison


def test_a_statistic_that_is_not_a_number_leaves_the_index_missing():
    x = pd.DataFrame({"v": [np.nan, 1.0, 2.0, 3.0], "w": [1.0, 2.0, 3.0, 5.0]})
    store = segment_store(table_dataset(x), {0: np.array([True, True, False, True])},
                          segment_bias_metrics={0: 0.5})
    run_on(store, steps.ProfilerStep(group_threshold=0))
    table = store.profiler_dataframe_clean
    assert table["feature_name"].tolist() == ["w", "v"]
    assert table["feature_segment_index"].isna().tolist() == [False, True]
    assert table["feature_index_ranking"].isna().tolist() == [False, True]
    assert math.isnan(table["rank_index"].iloc[1])
    assert json.loads(store.profiler_json)["data"][1][4:6] == [None, None]


def test_profile_tables_ranks_and_texts():
    rng = np.random.default_rng(1)
    rows = np.arange(40.0)
    x = pd.DataFrame({"f0": 10.0, "f1": 10.0, "f2": rows + 1, "f3": (rows + 1) ** 2,
                      "f4": np.sqrt(rows + 1), "f5": 100 - rows, "f6": np.log(rows + 2)})
    masks = {1: np.arange(40) < 20, 2: np.arange(40) >= 21, 3: np.arange(40) < 10}
    store = segment_store(table_dataset(x), masks,
                          segment_bias_metrics={1: 0.2, 2: 0.7, 7: 0.9})
    run_on(store, steps.ProfilerStep(group_threshold=19))
    clean = store.profiler_dataframe_clean
    assert list(clean.columns) == [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
        "feature_segment_index", "feature_index_ranking", "comparison_with_average",
        "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    assert clean["segment"].unique().tolist() == [2, 1]  # 3 has 10 rows, 7 no rows at all
    assert clean["group_volume"].unique().tolist() == [19, 20]
    one = clean[clean["segment"] == 1]
    assert one["rank_index"].tolist() == sorted(one["rank_index"], reverse=True)
    ties = one[one["feature_name"].isin(["f0", "f1"])]
    assert ties["feature_name"].tolist() == ["f0", "f1"]  # equal ranks keep feature order
    assert ties["rank_index"].tolist() == [6.5, 6.5]  # both at index 100: tied last
    assert one["limited_features_issue"].unique().tolist() == ["no_issue"]  # 0.2 is not above
    assert clean[clean["segment"] == 2]["limited_features_issue"].unique().tolist() == [
        "limited_features_issue"]
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic",
                                  "feature_segment_index", "comparison_with_average",
                                  "group_volume"]
    assert top5["segment"].tolist() == [1] * 5 + [2] * 5
    records = json.loads(store.profiler_json_top5)
    assert len(records) == 10 and len(records[0]) == 11
    assert records[0]["feature_segment_index"] == top5["feature_segment_index"].iloc[0]
    split = json.loads(store.profiler_json)
    assert split["index"] == clean.index.tolist() and len(split["data"]) == 14
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean),
                                ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 19)]


@pytest.mark.parametrize("bias_values", [None, {}], ids=["absent", "empty"])
def test_profiles_without_bias_values(bias_values):
    x = pd.DataFrame({"f": np.arange(6.0)})
    entries = {} if bias_values is None else {"segment_bias_metrics": bias_values}
    store = segment_store(table_dataset(x), {0: np.arange(6) < 3, 1: np.arange(6) >= 3},
                          **entries)
    run_on(store, steps.ProfilerStep(group_threshold=0))
    clean = store.profiler_dataframe_clean
    assert clean["segment"].tolist() == [1, 0]
    assert clean["equal_opp_diff"].isna().all()
    assert clean["limited_features_issue"].tolist() == ["no_issue", "no_issue"]


def test_text_features_fail_the_entropy_or_the_mean():
    x = pd.DataFrame({"t": ["a", "b", "c", "d"], "n": [1.0, 2.0, 3.0, 4.0]})
    masks = {0: np.array([True, True, False, False])}
    store = segment_store(table_dataset(x, cont=["n"]), masks, segment_bias_metrics={0: 0.1},
                          entropy_segment_failed=["from before"])
    run_on(store, steps.ProfilerStep(descriptive_metric=len, group_threshold=0))
    assert store.entropy_segment_failed == [(0, "t"), (0, "n")]  # an object array has none
    assert store.relative_entropy_segment_failed == [(0, "t"), (0, "n")]
    failing = segment_store(table_dataset(x, cont=["n"]), masks, segment_bias_metrics={0: 0.1})
    with pytest.raises(TypeError):
        run_on(failing, steps.ProfilerStep())
    assert [t[0] for t in failing.thresholds] == ["ProfilerStep"] * 4
    assert not hasattr(failing, "profiler_dataframe_clean")


# Protected statistics ---------------------------------------------------------------------


def volumes_dataset(groups):
    """Rows of one feature whose (protected, target) pairs are given per segment."""
    x, y, p, masks = [], [], [], {}
    for label, pairs in groups.items():
        start = len(y)
        for (protected, target), count in pairs.items():
            p += [protected] * count
            y += [target] * count
        masks[label] = (start, len(y))
    n = len(y)
    rng = np.random.default_rng(0)
    dataset = table_dataset(pd.DataFrame({"f": rng.normal(size=n)}), y, p)
    rows = np.arange(n)
    return dataset, {k: (rows >= a) & (rows < b) for k, (a, b) in masks.items()}


def counts(aggregates):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in aggregates
            if a.name not in ("proxy_issue", "correlation_issue")}


@pytest.mark.parametrize(
    "pairs, issues, tested",
    [({(1, 1): 400, (1, 0): 400, (0, 1): 100, (0, 0): 100}, ("no_issue", "no_issue", "no_issue"),
      {"missing_sample": (1, 0), "low_unpriv_sample": (1, 0), "low_priv_sample": (1, 0),
       "skewed_priv_sample": (1, 0), "skewed_unpriv_sample": (1, 0)}),
     ({(1, 1): 401, (1, 0): 400, (0, 1): 100, (0, 0): 99},
      ("no_issue", "low_unpriv_sample", "no_issue"),
      {"low_unpriv_sample": (1, 1), "low_priv_sample": (1, 0)}),
     ({(1, 1): 100, (1, 0): 100, (0, 1): 301, (0, 0): 500},
      ("no_issue", "low_priv_sample", "no_issue"),
      {"low_unpriv_sample": (1, 0), "low_priv_sample": (1, 1)}),
     ({(1, 1): 50, (1, 0): 50, (0, 1): 75, (0, 0): 25},
      ("no_issue", "no_issue", "skewed_priv_sample"),
      {"skewed_priv_sample": (1, 1), "skewed_unpriv_sample": (0, 0)}),
     ({(1, 1): 75, (1, 0): 25, (0, 1): 50, (0, 0): 50},
      ("no_issue", "no_issue", "skewed_unpriv_sample"),
      {"skewed_priv_sample": (0, 0), "skewed_unpriv_sample": (1, 1)}),
     ({(1, 1): 10, (0, 1): 10, (0, 0): 10}, ("missing_sample",) * 3,
      {"missing_sample": (1, 1), "low_unpriv_sample": (0, 0), "skewed_priv_sample": (0, 0)})],
    ids=["share-at-threshold", "few-unprivileged", "few-privileged", "skewed-privileged",
         "skewed-unprivileged", "missing-group"])
def test_sample_issues_of_a_segment(pairs, issues, tested):
    dataset, masks = volumes_dataset({0: pairs})
    store = segment_store(dataset, masks, BIAS, segment_bias_metrics={0: 0.0})
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=0))
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["sample_issue1", "sample_issue2", "sample_issue3"]]) == issues
    assert [row[c] for c in ("vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                             "vol_unpriv_neg")] == [pairs.get(k, 0) for k in
                                                    ((1, 1), (1, 0), (0, 1), (0, 0))]
    found = counts(pipeline.aggregate_issues)
    assert {k: found[k] for k in tested} == tested
    # A missing group is one issue, whatever the other two tests read.
    raised = [i for i in issues if i != "no_issue"]
    if raised[:1] == ["missing_sample"]:
        raised = raised[:1]
    assert [i.name for i in pipeline.issues] == raised


def test_set_up_registers_segments_aggregates_and_low_volume_groups():
    dataset, masks = volumes_dataset({
        1: {(1, 1): 3, (1, 0): 3, (0, 1): 3, (0, 0): 3},
        2: {(1, 1): 2, (1, 0): 2, (0, 1): 2, (0, 0): 2},
        3: {(1, 1): 5, (1, 0): 5, (0, 1): 5, (0, 0): 5}})
    store = segment_store(dataset, masks, BIAS, segment_bias_metrics={1: 0.0},
                          rules={1: "r1", 2: "r2", 3: "r1"})
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=12))
    assert [a.name for a in pipeline.aggregate_issues][:7] == [
        "missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample",
        "skewed_unpriv_sample", "low_volume_group", "limited_features_issue"]
    assert pipeline.aggregate_issues[5].threshold == (12, math.inf)
    assert counts(pipeline.aggregate_issues)["low_volume_group"] == (3, 1)
    low = [i for i in pipeline.issues if i.name == "low_volume_group"]
    assert [(i.segment, i.threshold) for i in low] == [(2, (12, math.inf))]
    assert [s.business_rule for s in pipeline.segments] == ["r1", "r2"]  # equal rules merge
    assert [t[1] for t in store.thresholds] == [
        "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold",
        "priv_skew_threshold", "unpriv_skew_threshold", "correlation_threshold",
        "limited_features_threshold", "proxy_threshold"]
    assert json.loads(store.sampling_json)["index"] == [0, 2]


def test_no_segments_still_write_every_table():
    dataset, _ = volumes_dataset({0: {(1, 1): 2}})
    store = segment_store(dataset, {}, BIAS)
    pipeline = run_on(store, steps.ProtectedStatsStep())
    assert [a.name for a in pipeline.aggregate_issues][-1] == "limited_features_issue"
    assert len(pipeline.aggregate_issues) == 7 and not pipeline.issues
    assert json.loads(store.sampling_json) == {"columns": [
        "segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
        "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"], "index": [], "data": []}
    assert json.loads(store.proxy_json)["columns"][-1] == "rank_proxy"
    assert json.loads(store.corr_json)["columns"][-1] == "rank_corr_diff"
    assert store.issues__summary_json == "[]" and store.nr_issues_tested == 6


class Given:
    """A measure whose value for a feature is looked up by the feature's (constant) value."""

    def __init__(self, values, name="given"):
        self.values = values
        self.__name__ = name

    def __call__(self, x, y):
        code = float(np.asarray(y)[0]) if len(y) else None
        return Measure(self.__name__, self.values.get(code, float("nan")))


def coded_dataset(codes, n=20, y=None, p=None):
    x = pd.DataFrame({f"f{int(c)}": np.full(n, float(c)) for c in codes})
    rng = np.random.default_rng(2)
    y = rng.integers(0, 2, n) if y is None else y
    p = np.tile([1, 0], n // 2) if p is None else p
    return table_dataset(x, y, p, cont=list(x.columns))


def test_proxy_values_thresholds_and_ranks():
    dataset = coded_dataset([1, 2, 3, 4, 5])
    measure = Given({1.0: 0.3, 2.0: -0.8, 3.0: 0.6, 4.0: 0.5, 5.0: float("nan")})
    store = segment_store(dataset, {0: np.ones(20, bool)}, BIAS, segment_bias_metrics={})
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=0,
                                                      binary_continuous_measure=measure))
    table = store.proxy_dataframe_clean
    assert table["feature_name"].tolist() == ["f3", "f4", "f1", "f2", "f5"]
    assert table["rank_proxy"].tolist()[:4] == [1.0, 2.0, 3.0, 4.0]
    assert table["proxy_issue"].tolist() == ["proxy_issue", "no_issue", "no_issue",
                                             "proxy_issue", "no_issue"]
    proxy = [i for i in pipeline.issues if i.name == "proxy_issue"]
    assert [(i.feature, i.measure_value, i.threshold) for i in proxy] == [
        ("f2", -0.8, (0.0, 0.5)), ("f3", 0.6, (0.0, 0.5))]
    aggregate = [a for a in pipeline.aggregate_issues if a.name == "proxy_issue"]
    assert len(aggregate) == 1 and aggregate[0].measure is measure
    assert (aggregate[0].total_issues_tested, aggregate[0].issues_found) == (5, 2)
    assert aggregate[0].threshold == (0.0, 1.0)


def test_correlation_differences_and_their_order():
    n = 20
    p = np.tile([1, 0], n // 2)
    dataset = coded_dataset([1, 2, 3], n=n, p=p)

    class PerGroup(Given):
        def __call__(self, x, y):
            group = "priv" if len(x) == self.privileged_rows else "unpriv"
            return Measure(self.__name__, self.values[group].get(float(np.asarray(y)[0])))

    measure = PerGroup({"priv": {1.0: 0.1, 2.0: 0.5, 3.0: float("nan")},
                        "unpriv": {1.0: 0.25, 2.0: 0.2, 3.0: 0.4}}, name="given")
    measure.privileged_rows = 5  # rows 0, 2, 4, 6, 8 of the segment
    store = segment_store(dataset, {1: np.arange(n) < 9}, BIAS, segment_bias_metrics={})
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=0,
                                                      binary_continuous_measure=measure))
    table = store.corr_dataframe_clean
    # The largest rank number (smallest difference) first, the unranked last.
    assert table["feature_name"].tolist() == ["f1", "f2", "f3"]
    assert table["rank_corr_diff"].tolist()[:2] == [2.0, 1.0]
    assert table["correlation_issue"].tolist() == ["no_issue", "correlation_issue", "no_issue"]
    assert table["correlation_difference"].iloc[0] == pytest.approx(0.15)
    assert math.isnan(table["correlation_difference"].iloc[2])
    found = [i for i in pipeline.issues if i.name == "correlation_issue"]
    assert [(i.feature, i.measure_value) for i in found] == [("f2", pytest.approx(0.3))]
    aggregate = [a for a in pipeline.aggregate_issues if a.name == "correlation_issue"][0]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)


def test_groups_of_fewer_than_two_rows_raise_no_correlation_issue():
    x = pd.DataFrame({"a": np.arange(8.0), "k": np.full(8, 1.0)})
    dataset = table_dataset(x, [0, 1, 0, 1, 1, 0, 1, 0], [1, 0, 0, 0, 0, 1, 1, 1],
                            cont=["a"])
    masks = {0: np.array([1, 1, 0, 0, 0, 0, 0, 0], bool), 1: np.ones(8, bool)}
    store = segment_store(dataset, masks, BIAS, segment_bias_metrics={})
    run_on(store, steps.ProtectedStatsStep(group_threshold=0))
    corr = store.corr_dataframe_clean.set_index(["segment", "feature_name"])
    # Segment 0 has one privileged row; k is constant everywhere.
    assert corr["correlation_difference"].isna().to_dict() == {
        (1, "a"): False, (1, "k"): True, (0, "a"): True, (0, "k"): True}
    assert corr["correlation_issue"].tolist() == ["no_issue"] * 4


def test_measure_choice():
    rng = np.random.default_rng(3)
    n = 30
    x = pd.DataFrame({"c": rng.normal(size=n), "k": rng.integers(0, 3, n)})

    def chosen(y, p, cont, measure_dict=None):
        dataset = make_dataset(x, pd.Series(y, name="label"), pd.Series(p, name="gender"),
                               cont=cont, target_name="label", protected_name="gender",
                               name="m")
        dataset.categorical_features = ["k"]
        entries = {} if measure_dict is None else {"measure_dict": measure_dict}
        store = segment_store(dataset, {0: np.ones(n, bool)}, BiasParams("gender", 1, 0, 1, 0),
                              segment_bias_metrics={}, **entries)
        pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=0))
        names = {}
        for issue_name in ("proxy_issue", "correlation_issue"):
            names[issue_name] = [a.measure.__name__ for a in pipeline.aggregate_issues
                                 if a.name == issue_name]
        return names

    binary = rng.integers(0, 2, n)
    assert chosen(binary, binary, ["c"]) == {"proxy_issue": ["pointbiserial", "cramersv"],
                                             "correlation_issue": ["pointbiserial", "cramersv"]}
    assert chosen(rng.integers(0, 3, n), np.ones(n, int), ["c"]) == {
        "proxy_issue": ["pointbiserial", "cramersv"],
        "correlation_issue": ["rankbiserial", "cramersv"]}
    assert chosen(binary, rng.integers(0, 3, n), ["c"])["proxy_issue"] == ["rankbiserial",
                                                                          "cramersv"]
    listed = chosen(binary, binary, ["c"], {"proxy": {"c": cramersv}, "correlation": {}})
    assert listed["proxy_issue"] == ["cramersv"]
    assert listed["correlation_issue"] == ["pointbiserial", "cramersv"]


def summary_dataset():
    """Segments 1 and 2 with enough rows, 3 with too few; features a and b stand in for the
    protected attribute everywhere."""
    n = 40
    p = np.tile([1, 0], n // 2)
    y = np.tile([1, 1, 0, 0], n // 4)
    x = pd.DataFrame({"a": p * 2.0, "b": p * 3.0 + 1})
    dataset = table_dataset(x, y, p, cont=["a", "b"])
    rows = np.arange(n)
    return dataset, {1: rows < 16, 2: (rows >= 16) & (rows < 36), 3: rows >= 36}


def test_issue_table_and_summary():
    dataset, masks = summary_dataset()
    store = segment_store(dataset, masks, BIAS, segment_bias_metrics={1: 0.5, 2: 0.2, 8: 0.7})
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=10,
                                                      low_priv_sample_threshold=0.4))
    final = store.issues_dataframe_final
    rows = [(s, None if isinstance(i, float) else i, f if isinstance(f, list) else None)
            for s, i, f in final.itertuples(index=False)]
    assert rows == [
        (1, "limited_features_issue", None), (1, "low_priv_sample", None),
        (1, "no_volume_issue", None), (1, "proxy_issue", ["a", "b"]),
        (2, "low_priv_sample", None), (2, "no_volume_issue", None),
        (2, "proxy_issue", ["a", "b"]),
        (3, "low_priv_sample", None), (3, "low_volume_group", None),
        (3, "proxy_issue", ["a", "b"]), (8, "limited_features_issue", None)]
    summary = json.loads(store.issues__summary_json)
    assert summary == [
        {"issue": "limited_features_issue", "features": "N/A", "segments": [1, 8]},
        {"issue": "low_priv_sample", "features": "N/A", "segments": [1, 2]},
        {"issue": "proxy_issue", "features": "a", "segments": [1, 2]},
        {"issue": "proxy_issue", "features": "b", "segments": [1, 2]},
        {"issue": "low_volume_group", "features": None, "segments": [3]}]
    limited = [i for i in pipeline.issues if i.name == "limited_features_issue"]
    assert [(i.segment, i.metric, i.metric_value) for i in limited] == [
        (1, equal_opportunity, 0.5), (8, equal_opportunity, 0.7)]
    aggregate = pipeline.aggregate_issues[6]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 2)
    assert aggregate.metric is equal_opportunity
    written = [k for k in store._db if k not in ("dataset", "bias_params", "segment_masks",
                                                 "segment_business_rules",
                                                 "segment_bias_metrics", "thresholds")]
    assert written == ["nr_issues_tested", "sampling_dataframe_clean", "sampling_json",
                       "proxy_dataframe_clean", "proxy_json", "corr_dataframe_clean",
                       "corr_json", "issues_dataframe_final", "issues_json", "issues_summary",
                       "issues__summary_json"]


@pytest.mark.parametrize("bias_values", [None, {}], ids=["absent", "empty"])
def test_protected_statistics_without_bias_values(bias_values):
    dataset, masks = summary_dataset()
    entries = {} if bias_values is None else {"segment_bias_metrics": bias_values}
    store = segment_store(dataset, masks, BIAS, **entries)
    pipeline = run_on(store, steps.ProtectedStatsStep(group_threshold=10))
    assert "limited_features_issue" not in store.issues_dataframe_final["issue"].tolist()
    assert pipeline.aggregate_issues[6].total_issues_tested == 0
    assert store.issues_summary["issue"].tolist() == ["proxy_issue", "proxy_issue",
                                                      "low_volume_group"]


@pytest.mark.parametrize("dtype", ["int64", "float64"])
def test_means_of_long_columns_are_numpy_means(dtype):
    # Past 8192 rows NumPy sums whole numbers buffer by buffer and floats pairwise throughout;
    # values this large make the order show in the last bits.
    rng = np.random.default_rng(4)
    n = 20_000
    x = pd.DataFrame({"v": rng.integers(2**50, 2**51, n).astype(dtype),
                      "w": rng.integers(-2**51, 2**51, n).astype(dtype)})
    masks = {0: rng.random(n) < 0.9, 1: np.ones(n, bool)}
    tables = []
    for metric in (np.mean, lambda v: np.mean(v)):
        store = segment_store(table_dataset(x), masks, segment_bias_metrics={})
        run_on(store, steps.ProfilerStep(metric, group_threshold=0))
        tables.append(store.profiler_dataframe_clean)
    pd.testing.assert_frame_equal(*tables, check_exact=True)
    segment = x["v"].to_numpy()[masks[0]]
    assert tables[0].set_index(["segment", "feature_name"]).loc[
        (0, "v"), "feature_segment_statistic"] == np.mean(segment)
