"""Hand-built states for the scan-result store (no code is scanned), and the per-user files and
user-code folders of the source analysis."""

import os
import shutil
import tempfile
from pathlib import Path

import pandas as pd
import pytest


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


@pytest.fixture
def store():
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult

    return CodeScannerResult()


@pytest.fixture
def make():
    """make(kind, value=None, stack=("main",), names=(), line=1, parents=(), **fields)."""
    from tamrix_helmsy.engine.entities import scanner

    classes = {
        "data": scanner.DataframeState,
        "model": scanner.ModelState,
        "other": scanner.UnstructuredState,
    }

    def build(kind="data", value=None, stack=("main",), names=(), line=1, parents=(), **fields):
        if kind == "agent":
            from tamrix_helmsy.engine.entities.scanner.agentstate_objects import (
                PydanticAgentState,
            )
            from pydantic_ai import Agent
            from pydantic_ai.models.test import TestModel

            cls, value = PydanticAgentState, value or Agent(TestModel())
        else:
            cls = classes[kind]
        if value is None:
            value = {"data": lambda: pd.DataFrame({"x": [1, 2]}), "model": Fitted,
                     "other": object}[kind]()
        state = cls(value=value, func_stack=tuple(stack), names=set(names), line_no=line,
                    state_name=next(iter(names), None), **fields)
        for parent in parents:
            state.parent.add(parent)
            parent.children.add(state)
        return state

    return build


# --- source analysis and the tracer's registries ------------------------------------------------


@pytest.fixture(scope="session")
def default_qnames():
    """The default capture targets, computed once per run (astroid parses the data libraries)."""
    from tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils import (
        get_default_qnames,
    )

    return frozenset(get_default_qnames())


@pytest.fixture
def capture_file(isolated_user_dirs):
    """capture_targets.yml in the test's own per-user data folder (not created)."""
    return isolated_user_dirs / "data" / "tamrix_helmsy" / "capture_targets.yml"


@pytest.fixture
def seeded_capture_targets(capture_file, default_qnames):
    """The per-user capture-target file holding the default names, as a first scan leaves it."""
    import yaml

    capture_file.parent.mkdir(parents=True, exist_ok=True)
    capture_file.write_text(yaml.safe_dump(set(default_qnames), default_flow_style=False))
    return default_qnames


@pytest.fixture
def user_code_dir():
    """A folder for the user's source files outside the temporary folder, which never holds
    user code."""
    base = "/var/tmp" if os.access("/var/tmp", os.W_OK) else os.getcwd()
    path = Path(tempfile.mkdtemp(prefix="tamrix-user-code-", dir=base))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def user_module(user_code_dir):
    """user_module(name, source): imports `source`, written to a user file, as a module."""
    import importlib.util
    import sys

    loaded = []

    def load(name, source):
        path = user_code_dir / f"{name}.py"
        path.write_text(source)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        loaded.append(name)
        spec.loader.exec_module(module)
        return module

    yield load
    for name in loaded:
        sys.modules.pop(name, None)
