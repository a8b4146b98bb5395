"""Reductions of a mined rule set: repeats, covered rules and redundant antecedents."""

from types import SimpleNamespace

import pytest
from niaarm import Feature, Rule

from tamrix_helmsy.engine.anomaly_detection import detectors
from tamrix_helmsy.engine.anomaly_detection.detectors import rules_engine
from tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_helpers import (
    clean_rules, consolidate_broader_rules, is_antecedent_broader, is_rule_broader,
    prune_redundant_rules)


def num(name, low, high):
    return Feature(name, "float", low, high)


def cat(name, *values):
    return Feature(name, "cat", categories=list(values))


def rule(antecedent, consequent, confidence=0.5, tag=""):
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence,
                           tag=tag)


def test_exports():
    assert rules_engine.__all__ == ["consolidate_broader_rules", "is_antecedent_broader",
                                    "is_consequent_broader", "is_rule_broader"]
    for name in ("clean_rules", "consolidate_broader_rules", "is_antecedent_broader",
                 "is_consequent_broader", "is_rule_broader", "prune_redundant_rules"):
        assert name in detectors.__all__
        assert getattr(detectors, name) is getattr(rules_engine.rules_helpers, name)


@pytest.mark.parametrize("first, second, broader", [
    ([num("x", 0, 10)], [num("x", 2, 5), num("y", 1, 3)], True),
    ([num("x", 2, 5), num("y", 1, 3)], [num("x", 0, 10)], False),
    ([num("x", 0, 10)], [num("y", 2, 5)], True),
    ([num("x", 0, 10)], [num("x", -1, 5)], False),
    ([num("x", 0, 10)], [num("x", 5, 11)], False),
    ([num("x", 0, 10)], [num("x", 0, 10)], True),
    ([cat("c", "a")], [num("x", 0, 1)], True),
    ([], [num("x", 0, 1)], True),
], ids=["shorter-list", "longer-list", "names-not-compared", "lower-bound", "upper-bound",
        "equal", "categorical-skipped", "empty"])
def test_interval_coverage(first, second, broader):
    assert is_antecedent_broader(first, second) is broader


def test_reductions():
    a = rule([num("x", 0, 10)], [num("z", 0, 10)], tag="A")
    b = rule([num("x", 1, 9)], [num("z", 1, 9)], tag="B")
    c = rule([num("x", 2, 8)], [num("z", 2, 8)], tag="C")
    assert is_rule_broader(a, b) and not is_rule_broader(b, a)
    assert [r.tag for r in consolidate_broader_rules([c, b, a])] == ["A"]
    twin = rule([num("x", 0, 10)], [num("z", 0, 10)], tag="A2")
    assert [r.tag for r in consolidate_broader_rules([a, twin])] == ["A", "A2"]
    assert [r.tag for r in clean_rules([a, twin, b])] == ["A", "B"]
    assert clean_rules([]) == consolidate_broader_rules([]) == prune_redundant_rules([]) == []


def test_pruning():
    z = [cat("z", "hi")]
    long_same = rule([cat("y", 1), cat("x", 1)], z, 0.8, "xy-same")
    long_better = rule([cat("x", 1), cat("y", 1)], z, 0.81, "xy-better")
    short = rule([cat("x", 1)], z, 0.8, "x")
    other = rule([cat("w", 1)], [cat("z", "lo")], 0.1, "w")
    kept = prune_redundant_rules([long_same, long_better, short, other])
    assert [r.tag for r in kept] == ["x", "w", "xy-better"]
