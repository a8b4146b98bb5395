"""Builders of captured states and their lineage links, as the tracer would make them."""

import pandas as pd
import pytest


@pytest.fixture
def scanner():
    import tamrix_helmsy.engine.entities.scanner as scanner

    return scanner


@pytest.fixture
def frame_state(scanner):
    """A data state over a new small frame (or the given value), with names and a stack."""

    def make(value=None, names=(), func_stack=("main",), line_no=1, **fields):
        if value is None:
            value = pd.DataFrame({"x": [1, 2, 3]})
        return scanner.DataframeState(
            value=value, names=set(names), func_stack=tuple(func_stack), line_no=line_no, **fields
        )

    return make


@pytest.fixture
def link():
    """Links `child` to each of `parents` in both directions."""

    def make(child, *parents):
        for parent in parents:
            child.parent.add(parent)
            parent.children.add(child)
        return child

    return make


@pytest.fixture(scope="module")
def spark():
    """A local Spark session with one worker thread, for the Spark data states."""
    import os
    import shutil
    import sys

    pytest.importorskip("pyspark")
    if shutil.which("java") is None and "JAVA_HOME" not in os.environ:
        pytest.skip("Spark needs a Java runtime")
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (
        SparkSession.builder.master("local[1]")
        .appName("tamrix-scanner-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .getOrCreate()
    )
    yield session
    session.stop()
