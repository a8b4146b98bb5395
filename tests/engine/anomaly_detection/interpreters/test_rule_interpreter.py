"""The rule interpreter: data-pattern tests and conditional expectations of mined rules."""

from types import SimpleNamespace

import pytest
from niaarm import Feature, Rule

from tamrix_helmsy.engine.anomaly_detection.interpreters import RuleInterpreter
from tamrix_helmsy.engine.entities.test_config import Category, FeatureType


def mined(antecedent, consequent, support=0.25, confidence=0.9, fitness=0.5):
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, support=support,
                           confidence=confidence, fitness=fitness)


COLOUR = Feature("colour", "cat", categories=["red", "blue"])
AGE = Feature("age", "int", 18, 65)
INCOME = Feature("income", "cat", categories=["high"])


def test_data_pattern_test_of_a_rule():
    interpreter = RuleInterpreter()
    assert (interpreter.data, interpreter.results, interpreter.version) == (None, {}, "2.0.0")
    test = interpreter.generate_test_logic_from_rule(mined([COLOUR, AGE], [INCOME]))
    assert test.name == test.alias == "pandas_logic_test"
    assert test.category is Category.DATA_PATTERNS
    assert test.feature_type == [FeatureType.CATEGORICAL, FeatureType.NUMERICAL]
    assert test.description == ('When (colour in ["red", "blue"]) & (age >= 18 & age <= 65), '
                                'expect (income in ["high"]). Confidence: 0.9, Support: 0.25.')
    assert test.parameters == {"rule_logic": 'not ((`colour` in ["red", "blue"]) and '
                                             '(18 <= `age` <= 65)) or ((`income` == "high"))'}
    assert (str(test.version), test.number_of_datasets_required,
            test.number_of_models_required, test.active) == ("2.0.0", 1, 0, True)


@pytest.mark.parametrize("feature, condition", [
    (Feature("level", "cat", categories=None), "(level in [])"),
    (Feature("level", "cat", categories=[1, 2]), "(level in [1, 2])"),
    (Feature("it's", "cat", categories=["o'k"]), '(it"s in ["o"k"])'),
    (Feature("x", "float", 1.5, 3.0), "(x >= 1.5 & x <= 3.0)"),
], ids=["none", "numbers", "apostrophes", "float"])
def test_conditions(feature, condition):
    assert RuleInterpreter()._parse_antecedent_to_pandas_condition([feature]) == condition


def test_selection_cut_and_failures():
    rules = [mined([AGE], [INCOME], fitness=0.1 * i) for i in range(12)]
    tests = RuleInterpreter().interpret(rules, min_support=0.25, min_fitness=0.2)
    assert len(tests) == 9 and RuleInterpreter().interpret([]) == []
    low = mined([AGE], [INCOME], support=0.1, fitness=None)  # fitness is not read
    assert RuleInterpreter().interpret([low], min_support=0.25) == []
    rules[10] = mined([Feature("b", "bool", 0, 1)], [INCOME], fitness=5.0)
    with pytest.raises(ValueError, match="^Unsupported feature type: bool$"):
        RuleInterpreter().interpret(rules, min_support=0.25, min_fitness=0.2)


def test_conditional_expectations():
    rule = mined([COLOUR], [INCOME, Feature("x", "float", 1.5, 3.0)])
    by_set, between = RuleInterpreter()._generate_expectations_from_rule(rule)
    assert by_set.name == "expect_column_values_to_be_in_set"
    assert by_set.category is Category.GREAT_EXPECTATIONS
    assert by_set.parameters == {"column": "income", "value_set": ["high"],
                                 "row_condition": '(colour in ["red", "blue"])',
                                 "condition_parser": "pandas"}
    assert between.parameters["min_value"] == 1.5 and between.parameters["strict_max"] is False
    assert between.feature_type == [FeatureType.NUMERICAL]
    assert between.description == (
        'When (colour in ["red", "blue"]), expect x to satisfy the condition. Condition -> '
        "value_set: min-> 1.5, max-> 3.0 \nConfidence: 0.9, Support: 0.25.")
    assert "value_set: ['high']\nConfidence" in by_set.description


def test_a_niaarm_rule_reads_its_numpy_measures_plainly():
    import pandas as pd

    frame = pd.DataFrame({"a": [1, 2, 3, 4], "b": [1, 1, 2, 2]})
    rule = Rule([Feature("a", "int", 1, 2)], [Feature("b", "int", 1, 1)], fitness=0.7,
                transactions=frame)
    test = RuleInterpreter().interpret([rule])[0]
    assert test.description.endswith("Confidence: 1.0, Support: 0.5.")
