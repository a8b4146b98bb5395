"""The anomaly-detection recommender: rules mined from a scanned frame, reviewed by the data
profiler and bound to the state."""

import json
import logging
import re

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
    LLM, LLMProvider)
from tamrix_helmsy.engine.entities.test_config import EntityTest
from tamrix_helmsy.engine.implementations import test_recommenders as package
from tamrix_helmsy.engine.implementations.test_recommenders import (
    anomaly_detection_test_recommender as module)
from tamrix_helmsy.engine.test_pool import ConfigTestPool

Recommender = module.AnomalyDetectionTestRecommender
LOGGER = "tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender"

SCRIPT = """
import numpy as np
import pandas as pd

rng = np.random.default_rng(0)
n = {n}
income = rng.normal(50, 10, n)
people = pd.DataFrame({{
    "customer_id": np.arange(n),
    "income": income,
    "age": rng.integers(18, 70, n),
    "label": np.where(income > 55, "high", "low"),
}})
"""


@pytest.fixture(autouse=True)
def quiet_search(capsys):
    """NiaARM prints each fitness improvement; keep it out of the test output."""
    yield


@pytest.fixture
def models(monkeypatch):
    """models(model): the language-model switch on with `model` as the configured one, or off."""
    def set_model(model):
        LLMProvider.reset()
        monkeypatch.setenv("TAMRIX_LLM_ENABLED", "1" if model else "0")
        LLMProvider._instance = model
    yield set_model
    LLMProvider.reset()


def scanned_state(n):
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(SCRIPT.format(n=n))
    assert result.scan_errors is None
    return next(s for s in result.candidate_test_states if "people" in s.names)


@pytest.fixture(scope="module")
def people_state():
    return scanned_state(2000)


def recommender():
    return Recommender(ConfigTestPool())


class Scripted(LLM):
    """Judges every rule that mentions the label as valid."""

    def send_prompt(self, prompt):
        found = re.findall(r"^\s*Rule (\S+): (.*)$", prompt, re.M)
        body = {"rule_evaluations": [
            {"rule id": i, "evaluation": "valid" if "label" in t else "not valid",
             "explanation": "scripted", "confidence": 0.9, "support": 0.1} for i, t in found]}
        return f"```json\n{json.dumps(body)}\n```"

    @property
    def name(self):
        return "scripted"


def test_not_listed_for_the_daemon():
    assert "AnomalyDetectionTestRecommender" not in package.__all__
    assert (module.MININUM_SAMPLE_SIZE, module.MININUM_SUPPORT) == (1000, 0.05)


def pattern_test(description):
    return EntityTest.model_validate({
        "name": "expect_column_pair_values_to_match_rule", "type": "tamrix_v1",
        "parameters": {"rule": description, "dataset": None}, "description": description,
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "feature_type": ["numerical"], "category": "data_patterns", "version": "2.0.0",
        "active": True})


class Canned:
    """An engine that records what it was given and answers two data-pattern tests."""

    seen = None

    def __init__(self, **kwargs):
        Canned.seen = kwargs

    def generate_expectations(self, **kwargs):
        Canned.calls = kwargs
        return [pattern_test("label == 'high' implies income > 50"),
                pattern_test("age > 0")]


def test_the_real_engine_mines_the_frame_without_identifiers(people_state, models, caplog):
    models(None)
    with caplog.at_level(logging.ERROR, LOGGER):
        tests = recommender().recommend(people_state, target_state=people_state)
    assert isinstance(tests, list) and caplog.records == []
    for test in tests:
        assert test.parameters["dataset"] == people_state.object_id
        assert test.metadata["LLM Validated"] is False


@pytest.mark.parametrize("model, verdicts", [(None, [False, False]), (Scripted(), [False, True])],
                         ids=["models-off", "scripted-model"])
def test_reviewed_tests_are_bound_to_the_state(people_state, models, monkeypatch, model,
                                               verdicts):
    models(model)
    monkeypatch.setattr(module, "RuleEngine", Canned)
    tests = recommender().recommend(people_state)
    assert list(Canned.seen["dataframe"].columns) == ["income", "age", "label"]
    assert Canned.seen["optimizer"] is not None
    assert Canned.calls == {"min_confidence_threshold": 0.9, "min_support_threshold": 0.05}
    # In the profiler's order: its cleaning keeps the last of equal descriptions first.
    assert [t.description for t in tests] == ["age > 0", "label == 'high' implies income > 50"]
    assert [t.metadata["LLM Validated"] for t in tests] == verdicts
    assert {t.parameters["dataset"] for t in tests} == {people_state.object_id}


def test_states_it_does_not_mine(make_state, people_state, models):
    models(None)
    small = make_state(pd.DataFrame({"a": np.arange(999.0), "b": np.arange(999.0) % 3}))
    assert recommender().recommend(small) == []
    assert recommender().recommend(make_state(kind="model")) == []
    lazy = make_state(pd.DataFrame({"a": np.arange(1500.0), "b": np.arange(1500.0)}))
    lazy.__class__ = type("Lazy", (type(lazy),), {"is_lazy": property(lambda self: True)})
    assert recommender().recommend(lazy) == []


def test_a_failing_engine_gives_one_error_line(people_state, models, monkeypatch, caplog):
    models(None)

    class Broken:
        def __init__(self, **kwargs):
            pass

        def generate_expectations(self, **kwargs):
            return {}

    monkeypatch.setattr(module, "RuleEngine", Broken)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert recommender().recommend(people_state) == []
    assert [r.message for r in caplog.records] == [
        f"Error Unexpected output from rules engine while finding recommendations for "
        f"{people_state.names}. No recommendations obtained."]


def test_an_interruption_is_not_swallowed(people_state, models, monkeypatch):
    models(None)

    class Interrupted:
        def __init__(self, **kwargs):
            raise KeyboardInterrupt

    monkeypatch.setattr(module, "RuleEngine", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        recommender().recommend(people_state)
