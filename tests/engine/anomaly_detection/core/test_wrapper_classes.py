"""The rule engine: configuration, run-time estimate, recoding, feature reduction, coverage
filter and simplification, and the mining run from a user's frame to data-pattern tests that the
built-in data-pattern test runs."""

import logging
import warnings

import niapy.algorithms.basic as basic
import numpy as np
import pandas as pd
import pytest
from niaarm import Dataset, Feature, Rule

from tamrix_helmsy.engine.anomaly_detection.core import wrapper_classes as wc
from tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes import (
    MultiFractionRuleEngine, RuleEngine, algorithm_mapping)

LOGGER = "tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes"
CUSTOM = {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129,
          "comprehensibility": 0.51613}
FALLBACK = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}


@pytest.fixture(autouse=True)
def quiet_search(capsys):
    """NiaARM prints each fitness improvement; keep it out of the test output."""
    yield


def planted(n=1200, seed=0):
    """Numbers with planted relations, a low-cardinality integer and text categories."""
    rng = np.random.default_rng(seed)
    level = rng.integers(1, 4, n)
    x = level * 10 + rng.normal(0, 1, n)
    return pd.DataFrame({
        "level": level,
        "x": x,
        "y": 2 * x + rng.normal(0, 1, n),
        "size": np.where(x > 20, "large", "small"),
        "shop": rng.choice(["a", "b"], n),
    })


def mixed_kinds(n=240, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "x": x,
        "Int64": pd.array([None if i % 9 == 0 else i % 7 for i in range(n)], dtype="Int64"),
        "Float64": pd.array([None if i % 8 == 0 else v for i, v in enumerate(2 * x)],
                            dtype="Float64"),
        "boolean": pd.array([True, None, False] * (n // 3), dtype="boolean"),
        "category": pd.Categorical(["lo", "hi", None, "mid"] * (n // 4), ordered=True),
        "mixed": ["a", 1, None, 2.5, np.nan, "b"] * (n // 6),
        "sex": np.where(x > 0, "female", "male"),
        "string": pd.array(["x", None, "y"] * (n // 3), dtype="string"),
        "when": pd.date_range("2021-01-01", periods=n, tz="UTC"),
    })


def mine(frame, **kwargs):
    settings = {k: kwargs.pop(k) for k in list(kwargs) if k in (
        "population_size", "max_iters", "random_seed", "metrics_mode", "algorithm_params",
        "optimizer", "estimated_time", "algorithm_name", "allow_exceptions", "min_fitness")}
    settings.setdefault("population_size", 20)
    settings.setdefault("max_iters", 4)
    engine = RuleEngine(frame, **settings)
    return engine, engine.generate_expectations(**kwargs)


# --- configuration -----------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, weights", [
    ({}, CUSTOM),
    ({"metrics_mode": None}, FALLBACK),
    ({"metrics_mode": "", "metrics": {}}, FALLBACK),
    ({"metrics_mode": None, "metrics": {"support": 2, "confidence": 2}},
     {"support": 0.5, "confidence": 0.5}),
    ({"metrics_mode": "balanced", "metrics": {"support": 1.0}}, {k: 0.25 for k in CUSTOM}),
    ({"metrics_mode": None, "metrics": {"support": 0.0}}, {"support": 0.0}),
], ids=["default-custom", "fallback", "empty-mode", "normalised", "preset-wins", "zero-sum"])
def test_metric_weights(kwargs, weights):
    given = dict(kwargs.get("metrics") or {})
    engine = RuleEngine(pd.DataFrame(), **kwargs)
    assert engine.metrics == weights and list(engine.metrics) == list(weights)
    assert (kwargs.get("metrics") or {}) == given
    assert RuleEngine.METRIC_PRESETS["custom"] == CUSTOM


def test_construction():
    frame = pd.DataFrame({"a": [1]})
    engine = RuleEngine(frame, population_size=25, max_iters=5)
    assert engine.dataframe is frame and engine.population == 25
    assert engine.algorithm_params == {
        "population_size": 25, "differential_weight": 0.5, "crossover_probability": 0.9,
        "max_iters": 5, "lam": 25, "mu": 30, "k": 10, "c_r": 0.85, "c_a": 1.2}
    assert RuleEngine(frame, algorithm_params={"mu": 20}).algorithm_params == {"mu": 20}
    assert (engine.rules, engine.expectations, engine.exception_rules,
            engine.cat_col_mappings) == (None, None, [], {})
    assert engine.logger.name == LOGGER
    with pytest.raises(ValueError, match="^Unknown metrics_mode 'fancy'$"):
        RuleEngine(frame, metrics_mode="fancy")
    with pytest.raises(TypeError):
        RuleEngine(frame, metrics_mode=None, metrics={"support": "high"})


def test_algorithm_table():
    assert len(algorithm_mapping) == 53
    assert list(algorithm_mapping)[15] == "EvolutionStrategyMpL"
    assert all(getattr(basic, name) is cls and cls.__name__ == name
               for name, cls in algorithm_mapping.items())
    assert algorithm_mapping.get("evolutionstrategympl") is None


@pytest.mark.parametrize("params, expected", [
    (None, 0.1),
    ({"num_samples": 10000, "num_features": 20}, 0.950),
    ({}, 0.1),
], ids=["defaults", "sized", "empty"])
def test_run_time_estimate(params, expected):
    engine = RuleEngine(pd.DataFrame())
    if params is not None and params:
        params = {**engine.algorithm_params, **params}
    got = engine.predict_execution_time(engine.algorithm_params if params is None else params)
    assert got == pytest.approx(expected, abs=5e-4)
    assert engine.intercept == -4.591155824247615 and engine.lam_coefficient == 0.005
    with pytest.raises(TypeError):
        engine.predict_execution_time({"mu": None})


# --- recoding ----------------------------------------------------------------------------------


def test_recoding_of_low_cardinality_integers():
    n = 100_000
    frame = pd.DataFrame({
        "i99": np.arange(n) % 99, "i100": np.arange(n) % 100,
        "i32": np.resize(np.array([5, 3, 5], dtype="int32"), n),
        "i8": np.resize(np.array([0, 1], dtype="int8"), n),
        "u64": np.resize(np.array([0, 1], dtype="uint64"), n),
        "nullable": pd.array(np.resize([1, 2], n), dtype="Int64")})
    engine = RuleEngine(frame)
    recoded = engine.remap_categorical_columns(frame)
    assert list(engine.cat_col_mappings) == ["i99", "i32"]
    assert engine.cat_col_mappings["i32"] == {"5": 5, "3": 3}
    assert recoded["i32"].dtype == "string" and frame["i32"].dtype == "int32"
    assert [str(t) for t in recoded.dtypes[2:]] == ["string", "int8", "uint64", "Int64"]
    rule = Rule([Feature("i32", "cat", categories=["3", "5"]), Feature("x", "float", 0, 1)],
                [Feature("shop", "cat", categories=["a"])])
    engine.remap_rules([rule])
    assert rule.antecedent[0].categories == [3, 5] and rule.consequent[0].categories == ["a"]
    engine.remap_categorical_columns(frame[["i100"]])
    assert engine.cat_col_mappings == {}
    with pytest.raises(ZeroDivisionError):
        engine.remap_categorical_columns(frame.iloc[:0])


def test_auto_categorize():
    frame = pd.DataFrame({"t": ["a", "b", "a"], "f": [0.0, 1.0, np.nan], "i": [0, 1, 1]})
    out = RuleEngine(frame).auto_categorize(frame)
    assert out is frame
    assert [str(t) for t in frame.dtypes] == ["category", "float64", "category"]


# --- coverage filter and simplification --------------------------------------------------------


def test_coverage_filter_and_simplification():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [1.0, np.nan, 3.0], "c": ["x", "y", "x"]})
    dataset = Dataset(frame.copy())
    whole_a = Feature("a", "float", 1.0, 3.0)
    whole_c = Feature("c", "cat", categories=["x", "y"])
    assert wc.filter_complete_coverage_attributes([whole_a], dataset)[0] is not whole_a
    assert wc.filter_complete_coverage_attributes([whole_a, whole_c], dataset) == []
    kept = wc.filter_complete_coverage_attributes(
        [whole_a, Feature("b", "float", 1.0, 3.0)], dataset)
    assert [f.name for f in kept] == ["b"]  # a missing value is never covered
    rule = Rule([whole_a, Feature("c", "cat", categories=["x"])],
                [whole_c, Feature("b", "float", 2.0, 3.0)], fitness=0.42)
    simple = wc.simplify_rule(dataset=dataset, arule=rule)
    assert [f.name for f in simple.antecedent] == ["c"] and [f.name for f in simple.consequent] \
        == ["b"]
    assert simple.fitness == 0.42 and simple.support == pytest.approx(1 / 3)
    simple.antecedent[0].categories.append("z")
    assert rule.antecedent[1].categories == ["x"]


def test_coverage_estimate_leaves_the_frame_alone():
    frame = pd.DataFrame({"t": ["a", "b"], "flag": [True, False], "x": [1.0, 2.0]})
    dtypes = frame.dtypes.copy()
    assert wc._estimate_coverage(frame) == 0 and type(wc._estimate_coverage(frame)) is int
    assert frame.dtypes.equals(dtypes)


# --- feature reduction -------------------------------------------------------------------------


def test_feature_reduction(caplog):
    frame = planted()
    frame["noise"] = np.random.default_rng(5).normal(size=len(frame))
    frame["tier"] = np.where(frame["x"] > 21, "top", "low")
    engine = RuleEngine(frame)
    with caplog.at_level(logging.INFO, LOGGER):
        engine.reduce_features(spearman_corr_threshold=0.5, kruskal_pvalue_threshold=0.025,
                               cramers_v_threshold=0.5)
    assert list(engine.dataframe.columns) == ["level", "x", "y", "size", "tier"]
    assert engine.dataframe["level"].dtype == "int64"  # unconverted columns are stored
    assert "Reduced features from 7 to 5." in caplog.messages
    again = RuleEngine(frame)
    again.reduce_features(spearman_corr_threshold=0.5, kruskal_pvalue_threshold=0.025,
                          cramers_v_threshold=0.5)
    assert again.dataframe.columns.equals(engine.dataframe.columns)
    lone = RuleEngine(frame[["noise"]].copy())
    lone.reduce_features()
    assert list(lone.dataframe.columns) == ["noise"]


def test_nothing_survives():
    rng = np.random.default_rng(2)
    small = pd.DataFrame({f"n{i}": rng.normal(size=300) for i in range(15)})
    engine = RuleEngine(small)
    engine.reduce_features(spearman_corr_threshold=0.9)
    assert list(engine.dataframe.columns) == list(small.columns)
    wide = pd.DataFrame({f"n{i}": rng.normal(size=300) for i in range(25)})
    engine = RuleEngine(wide)
    engine.reduce_features(spearman_corr_threshold=0.9)
    assert engine.dataframe.shape == wide.shape and engine.dataframe is not wide


def test_reduction_reads_the_column_kinds_users_load():
    engine = RuleEngine(mixed_kinds())
    engine.reduce_features()
    kept = list(engine.dataframe.columns)
    # Float64 holds missing values, so its Kruskal-Wallis p-value is NaN: never significant.
    assert "x" in kept and "Float64" not in kept and "when" not in kept


# --- the mining run ----------------------------------------------------------------------------


def violations_by_hand(frame, rule):
    def holds(features):
        mask = pd.Series(True, index=frame.index)
        for f in features:
            column = frame[f.name]
            mask &= (column.isin(f.categories) if f.dtype == "cat"
                     else column.between(f.min_val, f.max_val)).fillna(False).astype(bool)
        return mask

    return frame.index[holds(rule.antecedent) & ~holds(rule.consequent)].tolist()


def data_state(frame):
    from tamrix_helmsy.engine.entities.scanner import DataframeState

    return DataframeState(value=frame, func_stack=("main",), names={"df"}, line_no=1,
                          state_name="df")


@pytest.mark.parametrize("build", [planted, mixed_kinds], ids=["planted", "mixed-kinds"])
def test_mined_tests_find_exactly_the_rows_that_break_their_rule(build):
    from tamrix_helmsy.engine.entities.test_config import EntityTest
    from tamrix_helmsy.engine.implementations.tamrix_tests import TAMRIX_TEST_MAPPING

    frame = build()
    engine, tests = mine(frame, cutoff_percentage=0, metrics_mode="balanced")
    assert 0 < len(tests) <= 9 and tests is engine.expectations
    assert all(isinstance(t, EntityTest) and t.name == "pandas_logic_test" for t in tests)
    _, again = mine(frame, cutoff_percentage=0, metrics_mode="balanced")
    assert [t.model_dump() for t in again] == [t.model_dump() for t in tests]
    state = data_state(frame)
    for test, rule in zip(tests, engine.rules):
        _, issues, summary = TAMRIX_TEST_MAPPING["pandas_logic_test"](
            dataset=state, rule_logic=test.parameters["rule_logic"])
        expected = violations_by_hand(frame, rule)
        assert summary.iloc[0]["issues_found"] == len(expected)


def test_rules_on_recoded_integers_are_measured_on_their_values():
    frame = planted(3500)[["level", "x"]]
    engine, tests = mine(frame, cutoff_percentage=0, metrics_mode="balanced")
    assert engine.cat_col_mappings and engine.rules
    for rule, test in zip(engine.rules, tests):
        assert any(f.name == "level" for f in rule.antecedent + rule.consequent)
        by_hand = Rule(rule.antecedent, rule.consequent, transactions=frame)
        assert rule.support == pytest.approx(by_hand.support) and rule.support > 0
        assert test.description.endswith(f"Support: {rule.support}.")


def test_debugging_triple_and_smart_adjustment(caplog):
    frame = planted()
    frame["noise"] = np.random.default_rng(5).normal(size=len(frame))
    with caplog.at_level(logging.INFO, LOGGER):
        engine, result = mine(frame, debugging=True, smart_adjustment=True)
    tests, cleaned, pruned = result
    assert tests is engine.expectations and len(pruned) <= len(cleaned)
    assert caplog.messages[0] == "Using smart adjustment"
    assert "noise" not in engine.dataframe.columns
    assert caplog.messages[-1].startswith("Execution time: ") and caplog.messages[-1][-1] == "s"


def test_newcomer_mistakes():
    frame = planted(200)
    with pytest.raises(ValueError, match="^Algorithm 'evolutionstrategympl' not supported.$"):
        mine(frame, algorithm_name="evolutionstrategympl")
    engine = RuleEngine(frame)
    with pytest.raises(TypeError):
        engine.generate_expectations(True)
    with pytest.raises(TypeError):
        engine.generate_expectations(smart_adjustmnt=True)
    for debugging in (False, True):
        engine = RuleEngine(frame, estimated_time=301.0)
        with pytest.warns(RuntimeWarning, match="^Time threshold exceeded; returning empty.$"):
            assert engine.generate_expectations(debugging=debugging) == {}
        assert engine.rules is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mine(frame, estimated_time=5.0, time_threshold=5.0, max_iters=1)


class Recommending:
    """An optimiser that recommends fixed parameters with row and column fractions."""

    def __init__(self, answer):
        self.answer = answer
        self.time_threshold = None
        self.seen = None

    def recommend_parameters(self, data):
        self.seen = data
        return dict(self.answer)


def test_optimised_run_uses_the_recommendation():
    frame = planted(400)
    answer = {"lam": 12, "mu": 6, "k": 5, "c_r": 0.5, "c_a": 1.1, "max_iters": 3,
              "num_samples": 200, "num_features": 2, "_predicted_time": 1.5,
              "_predicted_expectations": 2.0, "frac_rows": 0.5, "frac_columns": 0.5}
    optimizer = Recommending(answer)
    engine, (_, cleaned, _) = mine(frame, optimizer=optimizer, optimize=True, time_threshold=9.0,
                                   debugging=True)
    assert optimizer.time_threshold == 9.0 and len(optimizer.seen) == 400
    assert engine.algorithm_params == answer and engine.estimated_time == 1.5
    assert {r.num_transactions for r in cleaned} == {200}
    names = {f.name for r in cleaned for f in r.antecedent + r.consequent}
    assert len(names) <= 3
    empty = Recommending({})
    with pytest.warns(RuntimeWarning, match="Time threshold exceeded"):
        assert mine(frame, optimizer=empty, optimize=True)[1] == {}


def test_multi_fraction_engine_settings():
    frame = planted(50)
    engine = MultiFractionRuleEngine(frame, extra_algorithm_params={"max_iters": 3, "mu": 4})
    assert engine.algorithm_params == {"population_size": 10, "max_iters": 3, "mu": 4}
    assert (engine.n_runs, engine.frac_rows, engine.metrics_mode) == (3, 1.0, None)
    with pytest.raises(TypeError):
        MultiFractionRuleEngine(frame, "EvolutionStrategyMpL")
    assert engine.logger.name == LOGGER
