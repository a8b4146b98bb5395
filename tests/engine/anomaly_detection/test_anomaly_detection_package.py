"""The anomaly-detection packages: export lists, the contracts and the rule miner's names."""

import subprocess
import sys

import pytest

import tamrix_helmsy.engine.anomaly_detection as anomaly_detection
import tamrix_helmsy.engine.anomaly_detection.detectors as detectors
import tamrix_helmsy.engine.anomaly_detection.interpreters as interpreters_package
from tamrix_helmsy.engine.anomaly_detection.core import base_interpreter, base_test
from tamrix_helmsy.engine.anomaly_detection.interpreters import interpreters

def test_export_lists():
    assert anomaly_detection.__all__ == [
        "BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest",
        "DateRangeInterpreter", "DateRangeTest", "IsolationForestTest", "MahalanobisTest",
        "NumericRangeInterpreter", "PositiveValueTest", "UnivariateThresholdInterpreter",
        "ZScoreTest"]
    assert detectors.__all__ == [
        "CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest",
        "IsolationForestFeatureDetector", "IsolationForestTest", "MADTest",
        "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest", "PositiveValueTest",
        "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
        "is_antecedent_broader", "is_consequent_broader", "is_rule_broader",
        "prune_redundant_rules"]
    assert interpreters_package.__all__ == [
        "CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
        "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
        "UnivariateThresholdInterpreter"]


@pytest.mark.parametrize("package", [anomaly_detection, detectors, interpreters_package],
                         ids=lambda p: p.__name__)
def test_every_export_resolves(package):
    for name in package.__all__:
        assert getattr(package, name).__name__ == name
    namespace = {}
    exec(f"from {package.__name__} import *", namespace)
    assert set(package.__all__) <= set(namespace)


def test_the_rule_miners_names_resolve_from_their_modules():
    from tamrix_helmsy.engine.anomaly_detection.core.rule_utils import rule_to_logical_expression
    from tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine import rules_helpers

    assert interpreters.rule_to_logical_expression is rule_to_logical_expression
    assert interpreters_package.RuleInterpreter is interpreters.RuleInterpreter
    assert detectors.prune_redundant_rules is rules_helpers.prune_redundant_rules


@pytest.mark.parametrize("statement", [
    "from tamrix_helmsy.engine.anomaly_detection import IQRTest",
    "from tamrix_helmsy.engine.anomaly_detection import MissingValuesInterpreter",
    "from tamrix_helmsy.engine.anomaly_detection.detectors import MissingValuesTest",
    "from tamrix_helmsy.engine.anomaly_detection.interpreters import MissingValuesInterpreter",
], ids=["IQRTest", "top-interpreter", "MissingValuesTest", "MissingValuesInterpreter"])
def test_names_kept_to_their_modules_are_not_exported(statement):
    with pytest.raises(ImportError):
        exec(statement, {})


def test_modules_reach_what_the_packages_leave_out():
    from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import (
        IQRTest, MissingValuesTest)
    from tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters import (
        MissingValuesInterpreter)

    assert detectors.IQRTest is IQRTest
    assert MissingValuesTest.__module__.endswith("univariate_tests")
    assert MissingValuesInterpreter.__module__ == interpreters.__name__


def test_importing_the_package_loads_no_data_library():
    code = ("import sys, tamrix_helmsy.engine.anomaly_detection, "
            "tamrix_helmsy.engine.anomaly_detection.core.base_test; "
            "print('pandas' in sys.modules, 'sklearn' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


@pytest.mark.parametrize("package, name", [
    ("tamrix_helmsy.engine.anomaly_detection", "BaseTest"),
    ("tamrix_helmsy.engine.anomaly_detection", "ZScoreTest"),
    ("tamrix_helmsy.engine.anomaly_detection.detectors", "clean_rules"),
], ids=["top-first-name", "top-later-name", "detectors"])
def test_first_use_of_a_name_loads_the_modules_in_order(package, name):
    # Whichever name is used first, every module of the package loads, in one fixed order, and
    # every exported name is bound.
    code = (f"import sys, importlib; pkg = importlib.import_module({package!r}); "
            "prefix = 'tamrix_helmsy.engine.anomaly_detection.'; "
            "loaded = lambda: [m[len(prefix):] for m in sys.modules if m.startswith(prefix)]; "
            f"before = loaded(); getattr(pkg, {name!r}); "
            "print(before); print(loaded()); "
            "print(sorted(set(pkg.__all__) - set(vars(pkg))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after, unbound = (eval(line) for line in out.stdout.splitlines())
    assert "detectors.univariate_tests" not in before
    order = ["detectors.feature_anomaly_detector", "detectors.multivariate_tests",
             "detectors.rules_engine", "detectors.rules_engine.rules_helpers",
             "detectors.univariate_tests"]
    if package.endswith("anomaly_detection"):
        order = ["core.base_interpreter", "core.base_test", *order, "interpreters.interpreters"]
    assert [m for m in after if m in order] == order
    assert unbound == []


class Narrow(base_test.BaseTest):
    def run_test(self, data):
        return {}

    def get_relevant_columns(self, data):
        return []


@pytest.mark.parametrize("kind", ["anomaly", "regularity"])
def test_base_test_records_its_kind(kind):
    assert Narrow(kind).test_type == kind


@pytest.mark.parametrize("kind", ["Anomaly", "anomalies", None, 1])
def test_base_test_refuses_other_kinds(kind):
    with pytest.raises(ValueError, match="^test_type must be either 'anomaly' or 'regularity'$"):
        Narrow(kind)


def test_the_contracts_are_abstract_and_unrelated():
    with pytest.raises(TypeError):
        base_test.BaseTest("anomaly")

    class Half(base_test.BaseTest):
        def run_test(self, data):
            return {}

    with pytest.raises(TypeError):
        Half("anomaly")
    with pytest.raises(TypeError):
        base_interpreter.BaseInterpreter()
    assert anomaly_detection.BaseInterpreter is base_interpreter.BaseInterpreter
    assert interpreters.BaseInterpreter is not base_interpreter.BaseInterpreter
    assert not issubclass(interpreters.BaseInterpreter, base_interpreter.BaseInterpreter)


def test_the_firewall_package_exports_the_firewall_alone():
    import tamrix_helmsy.engine.anomaly_detection.data_firewall as firewall_package
    from tamrix_helmsy.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall

    assert firewall_package.__all__ == ["DataFirewall"]
    assert firewall_package.DataFirewall is DataFirewall
    with pytest.raises(ImportError):
        exec("from tamrix_helmsy.engine.anomaly_detection.data_firewall import ConfigParser", {})
