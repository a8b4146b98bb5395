"""The multi-run rule miner: seeded samples mined in worker processes (fork and spawn), merged,
filtered and ranked in the calling process."""

import multiprocessing
import warnings

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes import (
    MultiFractionRuleEngine, RuleEngine)

QUICK = {"population_size": 8, "max_iters": 3}


@pytest.fixture(autouse=True)
def quiet_search(capsys):
    """NiaARM prints each fitness improvement; keep it out of the test output."""
    yield


def frame(n=200, seed=3):
    """Correlated numbers, nullable integers and booleans, text with gaps, a category."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "x": x,
        "y": 3 * x + rng.normal(scale=0.1, size=n),
        "count": pd.array([None if i % 7 == 0 else i % 4 for i in range(n)], dtype="Int64"),
        "flag": pd.array([True, None, False, True] * (n // 4), dtype="boolean"),
        "sex": np.where(x > 0, "female", "male"),
        "shop": pd.Categorical(["a", "b", None, "c"] * (n // 4)),
    }, index=[f"r{i}" for i in range(n)])


def texts(rules):
    return [str(r) for r in rules]


def test_sampling_is_seeded_and_truncated():
    df = frame()
    engine = MultiFractionRuleEngine(df, frac_rows=1.0, frac_columns=0.5)
    sample = engine._sample_dataframe(np.random.default_rng(7))
    assert sorted(sample.index) == sorted(df.index) and list(sample.index) != list(df.index)
    assert len(sample.columns) == 3 and set(sample.columns) <= set(df.columns)
    again = engine._sample_dataframe(np.random.default_rng(7))
    pd.testing.assert_frame_equal(sample, again)
    column, before = sample.columns[0], df.copy()
    sample[column] = sample[column].iloc[::-1].to_numpy()
    pd.testing.assert_frame_equal(df, before)
    tiny = MultiFractionRuleEngine(df, frac_rows=0.001, frac_columns=0.01)
    assert tiny._sample_dataframe(np.random.default_rng(0)).shape == (1, 1)
    keeps_all = MultiFractionRuleEngine(df, frac_rows=0.5, frac_columns=2.0)
    assert list(keeps_all._sample_dataframe(np.random.default_rng(0)).columns) == list(df.columns)


def test_pool_runs_merge_like_runs_in_the_caller():
    df = frame()
    engine = MultiFractionRuleEngine(df, frac_rows=0.6, frac_columns=0.8, n_runs=3, **QUICK)
    options = {"smart_adjustment": False, "min_support_threshold": 0.2,
               "min_confidence_threshold": 0.5}
    tests, all_rules, filtered = engine.generate_aggregated_expectations(**options)
    by_hand = [r for i in range(3) for r in engine._run_single(i, False, 0.2, 0.5, None)]
    assert texts(all_rules) == texts(by_hand) and all_rules
    fitness = [r.fitness for r in filtered]
    assert fitness == sorted(fitness, reverse=True)
    assert all(r.support >= 0.2 and r.confidence >= 0.5 for r in filtered)
    assert len(tests) <= len(filtered)

    bare = engine.generate_aggregated_expectations(debugging=False, top_k=0, **options)
    assert bare == []
    _, _, cut = engine.generate_aggregated_expectations(top_k=-1, **options)
    assert texts(cut) == texts(filtered[:-1])


def test_pool_under_spawn(monkeypatch):
    """Workers started fresh resolve the engine, its bound task and the rules by reference."""
    default = multiprocessing.context._default_context
    monkeypatch.setattr(default, "_actual_context", multiprocessing.get_context("spawn"))
    assert multiprocessing.get_start_method() == "spawn"
    engine = MultiFractionRuleEngine(frame(120), frac_rows=0.5, n_runs=1, **QUICK)
    _, rules, _ = engine.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.0, min_confidence_threshold=0.0)
    assert texts(rules) == texts(engine._run_single(0, False, 0.0, 0.0, None)) and rules


def test_whole_frame_is_the_single_engine():
    df = frame()
    multi = MultiFractionRuleEngine(df, random_seed=11, **QUICK)
    result = multi.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.0, min_confidence_threshold=0.0)
    single = RuleEngine(df, random_seed=11, allow_exceptions=False, min_support=0.0,
                        metrics=None, metrics_mode=None,
                        decimal_places=2, algorithm_params=dict(QUICK), **QUICK)
    expected = single.generate_expectations(debugging=True)
    assert isinstance(result, tuple) and len(result) == 3
    assert texts(result[2]) == texts(expected[2])


def test_declining_run_counts_as_a_run_without_rules():
    engine = MultiFractionRuleEngine(frame(), frac_rows=0.5, n_runs=2, **QUICK)
    with pytest.warns(RuntimeWarning, match="^Time threshold exceeded; returning empty.$"):
        assert engine._run_single(0, False, 0.0, 0.0, None, time_threshold=0.0) == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert engine.generate_aggregated_expectations(
            min_support_threshold=0.0, min_confidence_threshold=0.0,
            time_threshold=0.0) == ([], [], [])


@pytest.mark.parametrize("settings, call, error", [
    ({"n_runs": 0}, {}, ValueError),
    ({}, {"not_an_option": 1}, TypeError),
    ({"random_seed": None}, {}, TypeError),
    ({"frac_rows": 2.0}, {}, ValueError),
], ids=["no-runs", "unknown-keyword", "no-seed", "more-rows-than-exist"])
def test_run_errors_reach_the_caller(settings, call, error):
    settings = {"frac_columns": 0.5, "n_runs": 2, **QUICK, **settings}
    engine = MultiFractionRuleEngine(frame(40), **settings)
    with pytest.raises(error):
        engine.generate_aggregated_expectations(min_support_threshold=0.0,
                                                min_confidence_threshold=0.0, **call)
