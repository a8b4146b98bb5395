"""Mined rules written as pandas query conditions, and what the data-pattern test makes of them."""

import numpy as np
import pandas as pd
import pytest
from niaarm import Feature, Rule

from tamrix_helmsy.engine.anomaly_detection.core.rule_utils import (
    feature_to_logical_str, rule_to_logical_expression)


@pytest.mark.parametrize("feature, text", [
    (Feature("c", "cat", categories=["a"]), '`c` == "a"'),
    (Feature("c", "cat", categories=[3]), "`c` == 3"),
    (Feature("c", "cat", categories=[np.int64(3)]), "`c` == 3"),
    (Feature("c", "cat", categories=[1, 2]), "`c` in [1, 2]"),
    (Feature("c", "cat", categories=["é", 'q"']), '`c` in ["\\u00e9", "q\\""]'),
    (Feature("x", "float", 3.0, 3.0), "3.0 <= `x` <= 3.0"),
    (Feature("x", "int", 2, 7), "2 <= `x` <= 7"),
    (Feature("x", "float", 1e-05, float("inf")), "1e-05 <= `x` <= inf"),
    (Feature("my col", "weird", 0.1, 2.5), "0.1 <= `my col` <= 2.5"),
], ids=["one-text", "one-int", "numpy-int", "int-list", "json-list", "equal-bounds",
        "int-bounds", "short-floats", "other-dtype-spaced-name"])
def test_feature_text(feature, text):
    assert feature_to_logical_str(feature) == text


def test_rule_text_and_its_failures():
    rule = Rule([Feature("a", "int", 1, 2), Feature("b", "cat", categories=["x"])],
                [Feature("c", "float", 0.5, 1.5)])
    assert rule_to_logical_expression(rule) == (
        'not ((1 <= `a` <= 2) and (`b` == "x")) or ((0.5 <= `c` <= 1.5))')
    assert rule_to_logical_expression(Rule([], [])) == "not () or ()"
    with pytest.raises(IndexError):
        feature_to_logical_str(Feature("c", "cat", categories=[]))
    with pytest.raises(TypeError):
        feature_to_logical_str(Feature("c", "cat", categories=[np.int64(1), np.int64(2)]))


@pytest.mark.parametrize("category", ['a" or "x" == "x', 'a"', "back\\slash", "it's"],
                         ids=["always-true-injection", "lone-quote", "backslash", "apostrophe"])
def test_a_text_category_is_a_literal_whatever_it_holds(category):
    frame = pd.DataFrame({"c": [category, "other", category], "n": [1, 2, 5]})
    rule = Rule([Feature("c", "cat", categories=[category])], [Feature("n", "int", 0, 3)])
    violating = frame.query("not (" + rule_to_logical_expression(rule) + ")")
    assert violating.index.tolist() == [2]
