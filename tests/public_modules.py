"""The registered public modules of the package, for the checks that walk all of them."""

import importlib

import pytest

native = importlib.import_module("tamrix_helmsy._native")

# (dotted name, is package) of every registered module without a private part.
PUBLIC_MODULES = [(name, package) for name, package in native.modules()
                  if not any(part.startswith("_") for part in name.split("."))]
# Optional stacks whose absence skips the modules that need them.
OPTIONAL = ("pyspark", "great_expectations", "polars", "pyarrow", "pydantic_ai", "langchain",
            "langgraph", "openai", "anthropic", "google", "IPython", "tensorflow")


def import_or_skip(name):
    """The module, or a skip when it needs an optional stack that is not installed."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as error:
        if (error.name or "").split(".")[0] in OPTIONAL:
            pytest.skip(f"{name} needs {error.name}")
        raise
