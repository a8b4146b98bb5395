"""The engine's contracts: abstract classes with the operations, packages and export lists the
implementations and callers rely on."""

import importlib
import subprocess
import sys

import pytest

from tamrix_helmsy.engine.interfaces.db import StorageTestLogs
from tamrix_helmsy.engine.interfaces.rca import AbstractRCARecommender, AbstractRCARunner
from tamrix_helmsy.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner
from tamrix_helmsy.engine.interfaces.tamrix_tests.base_test import TamrixV2Test


@pytest.mark.parametrize("package, names", [
    ("tamrix_helmsy.engine.interfaces.db", ["StorageTestLogs"]),
    ("tamrix_helmsy.engine.interfaces.rca", ["AbstractRCARecommender", "AbstractRCARunner"]),
    ("tamrix_helmsy.engine.interfaces.runners", ["AbstractRunner", "ContextAwareAbstractRunner"]),
    ("tamrix_helmsy.engine.interfaces.test_recommenders", ["BaseTestRecommender"]),
    ("tamrix_helmsy.engine.implementations.db", ["SQLiteStorageTestLogs"]),
    ("tamrix_helmsy.engine.implementations.runners", ["TamrixV1ContextAwareRunner"]),
    ("tamrix_helmsy.engine.implementations.rca",
     ["TamrixLineageRCARunner", "TamrixRCARecommender"]),
    ("tamrix_helmsy.engine.rca", ["RCAConfigTestPool"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_export_lists(package, names):
    module = importlib.import_module(package)
    assert module.__all__ == names


def test_the_root_cause_package_resolves_both_names():
    import tamrix_helmsy.engine.implementations.rca as rca

    assert rca.TamrixLineageRCARunner.__module__ == \
        "tamrix_helmsy.engine.implementations.rca.tamrix_rca_runner"
    assert rca.TamrixRCARecommender.__name__ == "TamrixRCARecommender"


def test_the_tests_package_does_not_load_the_contract_module():
    code = ("import sys, tamrix_helmsy.engine.interfaces.tamrix_tests as t; "
            "print('tamrix_helmsy.engine.interfaces.tamrix_tests.base_test' in sys.modules, "
            "hasattr(t, 'TamrixV2Test'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


@pytest.mark.parametrize("contract, operations", [
    (StorageTestLogs, {"store": lambda self, test_results: None,
                       "get": lambda self, *a, **k: []}),
    (TamrixV2Test, {"__call__": lambda self, *a, **k: (None, None, None)}),
    (AbstractRunner, {"run": lambda self: None}),
    (ContextAwareAbstractRunner, {"run": lambda self, test_config, line_no=None,
                                  logs_storage=None: None}),
    (AbstractRCARecommender, {"recommend": lambda self, test_config: None}),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_contract_needs_every_operation(contract, operations):
    with pytest.raises(TypeError):
        contract()
    for name in operations:
        partial = type("Partial", (contract,), {k: v for k, v in operations.items() if k != name})
        with pytest.raises(TypeError):
            partial()
    type("Complete", (contract,), operations)()


def test_the_root_cause_runner_contract_is_class_level():
    assert isinstance(AbstractRCARunner.__dict__["run"], classmethod)
    assert AbstractRCARunner.__abstractmethods__ == frozenset({"run"})

    class Runner(AbstractRCARunner):
        @classmethod
        def run(cls, rca_config, test_context, code_scanner_result, logs_storage=None):
            return "results"

    assert Runner.run(None, None, None) == "results"
    with pytest.raises(AttributeError):
        TamrixV2Test.name
