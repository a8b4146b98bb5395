"""Hand-built states for the scan-result store (no code is scanned), and the per-user files and
user-code folders of the source analysis."""

import os
import shutil
import tempfile
from pathlib import Path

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


# make: tests/engine/implementations/conftest.py


# --- source analysis and the tracer's registries ------------------------------------------------


# default_qnames, capture_file and seeded_capture_targets: tests/engine/implementations/conftest.py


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
