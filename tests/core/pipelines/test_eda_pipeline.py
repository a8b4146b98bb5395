"""The exploratory bias pipeline, its segment step and the Hellinger test."""

import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
from tamrix_helmsy.core.pipelines import BiasEDAPipeline
from tamrix_helmsy.core.pipelines.eda_pipeline import (
    GetEDASegmentsStep, calculate_hellinger_distance, calculate_subset_distance_dist,
    hellinger_distance)
from tamrix_helmsy.core.store import Store
from tamrix_helmsy.core.utils import load_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)


def part_distance(dist1, dist2):
    """The Hellinger distance as the test defines it, classes summed in order of appearance."""
    values = pd.Series(list(dist1) + list(dist2), dtype=object)
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    p = np.bincount(codes[:len(dist1)], minlength=len(uniques)) / len(dist1)
    q = np.bincount(codes[len(dist1):], minlength=len(uniques)) / len(dist2)
    order = pd.unique(codes)
    return np.sqrt(np.sum((np.sqrt(p[order]) - np.sqrt(q[order])) ** 2)) / np.sqrt(2)


def part_hellinger(dist1, dist2):
    """The Hellinger test as a plain metric: 1000 shuffles of a list mask of NumPy's global
    generator, each selecting a subset of the first sample."""
    distance = part_distance(dist1, dist2)
    if len(dist1) <= len(dist2):
        length, chosen = len(dist2), len(dist1)
    else:
        length, chosen = len(dist1), len(dist2)
    cond_index = [i < chosen for i in range(length)]
    draws = np.empty(1000)
    for i in range(1000):
        np.random.shuffle(cond_index)
        draws[i] = part_distance(dist1, dist1[cond_index])
    return distance, np.sum(draws >= distance) / len(draws)


@pytest.fixture(scope="module")
def credit():
    frame = load_sample("credit_sample").drop(columns=["score"]).iloc[:900].copy()
    # A planted segment: secondary-educated applicants of the east are all approved.
    frame.loc[(frame["education"] == "secondary") & (frame["region"] == "east"), "approved"] = 1
    return frame


def bias_dataset(frame, label="approved", categorical=None, continuous=None):
    return BiasDatasetBuilder.dataset(frame, label=label, prediction="prediction",
                                      bias_params=PARAMS, cat_col=categorical,
                                      cont_col=continuous, register_creation=False)


@pytest.fixture(scope="module")
def class_dataset(credit):
    frame = credit.copy()
    frame["approved"] = np.where(frame["approved"] == 1, "yes", "no")  # a class target
    return bias_dataset(frame)


@pytest.fixture(scope="module")
def continuous_dataset(credit):
    frame = credit.copy()
    rng = np.random.default_rng(3)
    frame["amount"] = rng.normal(size=len(frame))
    planted = (frame["education"] == "secondary") & (frame["region"] == "east")
    frame.loc[planted, "amount"] += 2.0
    frame = frame.drop(columns=["approved"])
    return bias_dataset(frame, label="amount")


@pytest.mark.parametrize("d1, d2, expected", [
    (list("xxy"), ["x"], 0.4284),
    (list("ab"), list("aaab"), 0.1846),
    (list("ab"), list("aabb"), 0.0),
    (["a"], ["b"], 1.0),
    ([], [], 0.0),
], ids=["two-thirds", "quarter", "same-frequencies", "disjoint", "empty"])
def test_hellinger_distance_examples(d1, d2, expected):
    assert calculate_hellinger_distance(d1, d2) == pytest.approx(expected, abs=1e-4)
    assert calculate_hellinger_distance(d2, d1) == calculate_hellinger_distance(d1, d2)


def test_hellinger_test_equals_the_plain_test_for_one_seed():
    rng = np.random.default_rng(0)
    whole = pd.Series(rng.choice(["a", "b", "c"], 90, p=[0.5, 0.3, 0.2]))
    for part in (whole[:40], whole[whole == "a"][:20]):
        np.random.seed(5)
        ours = hellinger_distance(whole, part)
        after_ours = np.random.randint(0, 10 ** 9)
        np.random.seed(5)
        plain = part_hellinger(whole, part)
        after_plain = np.random.randint(0, 10 ** 9)
        assert (float(ours[0]), float(ours[1])) == (float(plain[0]), float(plain[1]))
        assert after_ours == after_plain  # the generator moved on alike
        assert isinstance(ours[0], np.float64) and (ours[1] * 1000) % 1 == 0
    assert hellinger_distance(whole, whole) == (0.0, 1.0)
    np.random.seed(1)
    distance, pvalue = hellinger_distance(whole, whole[whole == "c"])
    assert distance > 0 and pvalue == 0.0


def test_null_distribution_and_refusals():
    whole = pd.Series(list("aabbbc") * 5)
    np.random.seed(2)
    draws = calculate_subset_distance_dist(whole, whole[:6], calculate_hellinger_distance, 5)
    assert draws.shape == (5,) and draws.dtype == np.float64
    np.random.seed(2)
    plain = calculate_subset_distance_dist(whole, whole[:6], part_distance, 5)
    assert np.array_equal(draws, plain)
    with pytest.raises(ZeroDivisionError):
        calculate_hellinger_distance(["a"], [])
    with pytest.raises(TypeError):
        hellinger_distance(list("aab"), ["a"])  # a list cannot select by a list of booleans
    with pytest.raises(ValueError, match="first sample"):
        hellinger_distance(whole[:3], whole)


def test_constructor_settings_and_refusals(class_dataset, continuous_dataset):
    with pytest.raises(ValueError, match=r"^A BiasEDAPipeline object needs a Dataset\.$"):
        BiasEDAPipeline()
    pipeline = BiasEDAPipeline(class_dataset)
    assert pipeline.TYPE == "EDA" and pipeline.name.startswith("EdaPipeline")
    assert pipeline.store.dataset is class_dataset
    assert pipeline.store.tags == ["Bias EDA pipeline"]
    assert pipeline.sensitive_features == class_dataset.feature_names
    assert pipeline.distance_metric is hellinger_distance
    assert BiasEDAPipeline(continuous_dataset).distance_metric is ks_2samp
    chosen = ["region"]
    store = Store()
    store.tags = ["earlier"]
    pipeline = BiasEDAPipeline(class_dataset, store=store, sensitive_features=chosen,
                               distance_metric=ks_2samp, name="mine")
    chosen.append("education")
    assert pipeline.sensitive_features == ["region"] and pipeline.name == "mine"
    assert store.tags == ["earlier", "Bias EDA pipeline"]
    pipeline.min_samples = 7
    pipeline.init_steps()
    (step,) = pipeline.steps
    assert (step.sensitive_features, step.distance_metric, step.significance_threshold,
            step.min_samples, step.simplify_segments) == (["region"], ks_2samp, 0.05, 7, True)
    default = GetEDASegmentsStep()
    assert (default.sensitive_features, default.distance_metric, default.significance_threshold,
            default.min_samples, default.simplify_segments) == (None, ks_2samp, 0.05, 1, True)
    with pytest.raises(AttributeError):
        BiasEDAPipeline(class_dataset).get_EDA_summary()


def run(dataset, features, **kwargs):
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features, **kwargs)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("kind", ["class-hellinger", "continuous-ks"])
def test_a_planted_segment_is_listed_the_same_way_twice(kind, class_dataset, continuous_dataset,
                                                        caplog):
    dataset = class_dataset if kind == "class-hellinger" else continuous_dataset
    caplog.set_level(logging.INFO)
    first = run(dataset, ["education", "region"], min_samples=100)
    summary = first.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue",
                                     "segment_mask"]
    assert any('education == "secondary"' in s and 'region == "east"' in s
               for s in summary["segment"])
    assert (summary["pvalue"] < 0.05).all() and summary["sample_size"].is_monotonic_decreasing
    again = run(dataset, ["education", "region"], min_samples=100).get_EDA_summary()
    pd.testing.assert_frame_equal(summary.drop(columns="segment_mask"),
                                  again.drop(columns="segment_mask"))
    copy = first.get_EDA_summary()
    copy.loc[0, "segment"] = "edited"
    assert first.store.eda_summary.loc[0, "segment"] != "edited"
    assert first.get_issues_output() == [] and first.get_segments() == []
    lines = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO
             and "target distribution" in r.getMessage() or "differing" in r.getMessage()]
    assert lines[:2] == ["Running target distribution segment analysis.",
                         "Getting segments with differing target distributions."]


def test_missing_values_in_a_sensitive_feature(credit):
    frame = credit.copy()
    frame.loc[frame.index[::7], "region"] = None
    frame["amount"] = np.where((frame["education"] == "secondary") & (frame["region"] == "east"),
                               2.0, 0.0) + np.random.default_rng(1).normal(size=len(frame))
    dataset = bias_dataset(frame.drop(columns=["approved"]), label="amount")
    summary = run(dataset, ["education", "region"], min_samples=60).get_EDA_summary()
    assert any('region == "east"' in s for s in summary["segment"])
    assert not any("nan" == s.split('"')[-2] for s in summary["segment"] if '"' in s)


def test_numbers_held_as_text_reach_the_tree_as_numbers_and_kinds_follow_the_features(credit):
    frame = credit.drop(columns=["approved"]).copy()
    frame["band"] = (frame["age"] // 10).astype(str)  # "2", "3", ... held as text
    rng = np.random.default_rng(2)
    frame["amount"] = rng.normal(size=len(frame)) + np.where(frame["band"] == "3", 2.0, 0.0)
    dataset = bias_dataset(frame, label="amount", categorical=["education", "region", "purpose"],
                           continuous=["age", "income", "debt_ratio", "years_employed", "band"])
    summary = run(dataset, ["band", "region"], min_samples=100).get_EDA_summary()
    band_rules = [s for s in summary["segment"] if "band" in s]
    assert band_rules and all('band "' not in s and "band ==" not in s for s in band_rules)
    assert any("< band <= " in s or "band <= " in s or "band > " in s for s in band_rules)
    assert all('region == "' in s or 'region != "' in s or "region in" in s
               for s in summary["segment"] if "region" in s)


def test_an_unknown_sensitive_feature_fails_the_run(class_dataset):
    pipeline = BiasEDAPipeline(class_dataset, sensitive_features=["nowhere"])
    with pytest.raises(ValueError, match="Unknown feature nowhere"):
        pipeline.run()
    assert pipeline.state.name == "FAILED"
    assert not hasattr(pipeline.store, "eda_summary")
