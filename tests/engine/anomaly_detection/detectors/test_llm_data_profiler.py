"""Language-model validation of mined data-pattern tests, driven by a scripted model."""

import json
import logging
import re
import uuid

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
    LLM, LLMProvider)
from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import (
    DataProfiler)
from tamrix_helmsy.engine.entities.test_config import EntityTest

MODULE = "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler"
RULE_LINE = re.compile(r"^\s*Rule (\S+): (.*)$", re.M)


def pattern_test(description, name="expect_column_pair_values_to_match_rule", **parameters):
    """A hand-made data-pattern test, in the mapping form the recommender hands over."""
    return EntityTest.model_validate({
        "name": name, "type": "tamrix_v1", "parameters": parameters or {"rule": description},
        "description": description, "number_of_datasets_required": 1,
        "number_of_models_required": 0, "feature_type": ["numerical"],
        "category": "data_patterns", "version": "2.0.0", "active": True}).model_dump()


class Scripted(LLM):
    """Answers each prompt with `reply(rule ids, rule texts)`, or raises what it returns."""

    def __init__(self, reply):
        self.reply = reply
        self.prompts = []

    def send_prompt(self, prompt):
        self.prompts.append(prompt)
        found = RULE_LINE.findall(prompt)
        answer = self.reply([i for i, _ in found], [t for _, t in found])
        if isinstance(answer, Exception):
            raise answer
        return answer

    @property
    def name(self):
        return "scripted"


def verdicts(ids, texts, valid=lambda text: "good" in text):
    body = {"rule_evaluations": [
        {"rule id": i, "evaluation": "valid" if valid(t) else "not valid",
         "explanation": "common sense", "confidence": 0.9, "support": 0.1}
        for i, t in zip(ids, texts)]}
    return f"Here is my judgement.\n```json\n{json.dumps(body, indent=2)}\n```\nHope it helps."


@pytest.fixture
def frame():
    return pd.DataFrame({"age": [20, 30, 40], "city": ["a", "b", None]})


@pytest.fixture
def models_off(monkeypatch):
    monkeypatch.setenv("TAMRIX_LLM_ENABLED", "false")
    monkeypatch.setenv("OPENAI_API_KEY", "dummy-openai-key")
    LLMProvider.reset()
    yield
    LLMProvider.reset()


def test_without_a_model_every_test_comes_back_once_unflagged(frame, models_off):
    a1, b, a2 = pattern_test("A"), pattern_test("B"), pattern_test("A")
    a2["parameters"] = {"second": True}
    profiler = DataProfiler(frame)
    assert profiler.llm is None and LLMProvider._instance is None
    result = DataProfiler.filter_expectations(expectations=[a1, b, a2], profiler=profiler)
    assert [r["description"] for r in result] == ["A", "B"]
    assert result[0]["parameters"] == {"rule": "A"}
    for mapping in result:
        assert mapping["metadata"]["LLM Validated"] is False and "rule_id" not in mapping
        assert EntityTest.model_validate(mapping).metadata["LLM Validated"] is False
    assert str(uuid.UUID(a1["rule_id"])) == a1["rule_id"] and "rule_id" not in a2
    distinct = [pattern_test(t) for t in "ABC"]
    assert [r["description"] for r in profiler.rules_cleaner_enhanced(distinct)] == list("CBA")


def test_a_scripted_model_flags_tests_three_per_call(frame, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    calls = []

    def reply(ids, texts):
        calls.append(len(ids))
        if len(calls) == 2:
            return RuntimeError("model unavailable")
        return verdicts(ids, texts)

    model = Scripted(reply)
    tests = [pattern_test(f"rule {i} {'good' if i % 2 == 0 else 'bad'}") for i in range(7)]
    result = DataProfiler.filter_expectations(expectations=tests,
                                              profiler=DataProfiler(frame, llm=model))
    assert calls == [3, 3, 1]
    flags = {r["description"]: r["metadata"]["LLM Validated"] for r in result}
    batches = [RULE_LINE.findall(p) for p in model.prompts]
    failed = {text for _, text in batches[1]}
    for description, flag in flags.items():
        expected = "good" in description and description not in failed
        assert flag is expected, description
    assert any(flags.values()) and len(result) == 7
    logged = [r.getMessage() for r in caplog.records if r.name == MODULE]
    assert "[DataProfiler] Error with LLM: model unavailable" in logged
    assert logged.count("[DataProfiler] Received rule evaluations from LLM") == 2
    assert "[DataProfiler] Batching rules into 3-sized chunks." in logged


def test_a_langchain_fake_chat_model_drives_the_validator(frame):
    pytest.importorskip("langchain_openai")
    from langchain_core.language_models.fake_chat_models import FakeListChatModel

    from tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
        ChatGPT4oLLM)

    model = ChatGPT4oLLM(openai_api_key="dummy-openai-key")
    tests = [pattern_test("one"), pattern_test("two")]
    profiler = DataProfiler(frame, llm=model)
    cleaned = profiler.rules_cleaner_enhanced(tests)
    ids = [t["rule_id"] for t in cleaned]
    answer = {"rule_evaluations": [{"rule id": ids[0], "evaluation": "valid"},
                                   {"rule id": ids[1], "evaluation": "Valid"}]}
    model.chat_model = FakeListChatModel(responses=[f"Sure:\n```json\n{json.dumps(answer)}\n```"])
    evaluations = profiler.evaluate_rules_validity_batch(cleaned)
    joined = DataProfiler.join_rules_with_expectations(rule_evaluations=evaluations,
                                                       expectations=cleaned)
    assert [j["metadata"]["LLM Validated"] for j in joined] == [True, False]


PROMPT_HEAD = (
    "Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' "
    "values from the text.\n\n"
    + "\n".join(" " * n + text for n, text in [
        (20, "Ensure that the output is in the following format:"), (20, "```json"), (20, "{"),
        (20, '"rule_evaluations": ['), (24, "{"), (24, '"rule id": <str>,'),
        (24, '"evaluation": "valid" or "not valid",'),
        (24, '"explanation": "Common-sense reasoning.",'), (24, '"confidence": <float>,'),
        (24, '"support": <float>'), (24, "}"), (20, "]"), (20, "}"), (20, "```")]))


def test_the_evaluation_prompt(frame):
    profiler = DataProfiler(frame, llm=Scripted(lambda ids, texts: "{}"))
    rules = [
        {"rule_id": "r1", "name": "expect_column_values_to_be_between",
         "parameters": {"min_value": 0, "max_value": 10.0},
         "description": "Expect age to satisfy the condition. Confidence: 0.9"},
        {"description": ""},
        {"name": "other", "parameters": {"min_value": 0, "max_value": 1},
         "description": "x to satisfy the condition\n  \t\nend  "},
    ]
    assert profiler.generate_rule_evaluation_prompt(rules) == (
        PROMPT_HEAD + "\n\n" + " " * 20
        + "Rule r1: Expect age to be between 0 and 10.0. Confidence: 0.9\n"
        "Rule 1: No description\nRule 2: x to satisfy the condition\n\nend")
    assert profiler.generate_rule_evaluation_prompt([]) == PROMPT_HEAD
    unbounded = dict(rules[0], parameters={"min_value": 0, "max_value": None})
    assert DataProfiler._rewrite_rule_description(unbounded) == unbounded["description"]


@pytest.mark.parametrize("answer, result, message", [
    ("no braces at all", [], "[DataProfiler] No valid JSON from LLM response."),
    ("} then {", [], "[DataProfiler] Error with LLM: "),
    ('{"other": 1}', [], "[DataProfiler] Received rule evaluations from LLM"),
    ('{"rule_evaluations": []}', [], "[DataProfiler] Received rule evaluations from LLM"),
    (None, [], "[DataProfiler] Error with LLM: "),
], ids=["no-json", "braces-reversed", "no-key", "empty-list", "not-text"])
def test_answers_that_give_no_verdicts(frame, caplog, answer, result, message):
    caplog.set_level(logging.INFO, logger=MODULE)
    profiler = DataProfiler(frame, llm=Scripted(lambda ids, texts: answer))
    assert profiler.evaluate_rule_validity([{"description": "d", "rule_id": "r"}]) == result
    assert caplog.records[-1].getMessage().startswith(message)


def test_batches():
    profiler = DataProfiler(pd.DataFrame(), llm=Scripted(lambda ids, texts: "{}"))
    assert profiler.batch_rules(list(range(7)), 3) == [[0, 1, 2], [3, 4, 5], [6]]
    assert profiler.batch_rules([1, 2], -1) == [] and profiler.batch_rules([], 2) == []
    with pytest.raises(ValueError):
        profiler.batch_rules([1], 0)
    calls = []
    counting = Scripted(lambda ids, texts: calls.append(ids) or "{}")
    DataProfiler(pd.DataFrame(), llm=counting).evaluate_rules_validity_batch(
        [{"rule_id": str(i)} for i in range(7)], batch_size=1)
    assert len(calls) == 7


def test_join():
    evaluations = [{"rule id": "a", "evaluation": "valid"}, {"rule id": "a",
                                                              "evaluation": "not valid"},
                   {"rule id": "b", "evaluation": "valid "}, {"evaluation": "valid"}]
    expectations = [{"rule_id": "a", "metadata": {}}, {"rule_id": "b", "metadata": {}},
                    {"metadata": {}}, {"rule_id": "a"}]
    joined = DataProfiler.join_rules_with_expectations(rule_evaluations=evaluations,
                                                       expectations=expectations)
    assert [j.get("metadata") for j in joined] == [{"LLM Validated": False}] * 3 + [None]
    assert all("rule_id" not in j for j in joined) and expectations[0]["rule_id"] == "a"
    assert joined[0]["metadata"] is expectations[0]["metadata"]
    assert DataProfiler.join_rules_with_expectations(
        [{"rule id": "x", "evaluation": "valid"}], [{"rule_id": "x", "metadata": {}}]
    )[0]["metadata"] == {"LLM Validated": True}


@pytest.mark.parametrize("evaluation, verdict", [
    ({"evaluation": "not valid", "confidence": 0.2, "support": 0.1}, "not valid"),
    ({"evaluation": "not valid", "confidence": 0.2, "support": 0.21}, "valid"),
    ({"confidence": 0.3}, "valid"),
    ({"evaluation": "valid", "confidence": 0.0}, "valid"),
], ids=["at-the-limit", "support-above", "no-verdict", "valid-stays"])
def test_second_order_verifier(evaluation, verdict):
    evaluations = [evaluation]
    assert DataProfiler.second_order_verifier(evaluations) is evaluations
    assert evaluation["evaluation"] == verdict


def test_dataset_summary_over_the_column_kinds_users_load():
    frame = pd.DataFrame({
        "flag": [True, False], "text": ["x", None], "empty": [np.nan, np.nan],
        "nullable": pd.array([pd.NA, pd.NA], dtype="Int64"),
        "when": pd.to_datetime(["2024-01-01", "2024-01-02"]),
        "kind": pd.Categorical(["a", "b"]), "amount": pd.array([1.5, pd.NA], dtype="Float64")})
    table = DataProfiler(frame, llm=Scripted(lambda ids, texts: "")).generate_dataset_summary()
    rows = [[cell.strip() for cell in line.strip("|").split("|")]
            for line in table.splitlines()[2:]]
    assert table.splitlines()[0].replace(" ", "") == "|ColumnName|DataType|Mean|"
    assert rows == [["flag", "bool", "0.50"], ["text", "object", "N/A"],
                    ["empty", "float64", "nan"], ["nullable", "Int64", "nan"],
                    ["when", "datetime64[ns]", "N/A"], ["kind", "category", "N/A"],
                    ["amount", "Float64", "1.50"]]
