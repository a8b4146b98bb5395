"""Functions made by the toolkit report the C++ file and line that declare them: in tracebacks,
warnings, log records and `inspect`, while user code and its errors keep their own places."""

import inspect
import linecache
import logging
import os
import sys
import traceback
from types import SimpleNamespace

import pandas as pd
import pytest

import tamrix_helmsy.core.config as config

samples = pytest.importorskip("tamrix_helmsy._toolkit_samples")

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HAVE_SOURCES = os.path.isfile(os.path.join(REPOSITORY, "src", "bridge", "toolkit.cpp"))
needs_sources = pytest.mark.skipif(not HAVE_SOURCES, reason="no source tree beside the tests")


def declared(name, fn):
    """The (file, line) a toolkit function reports, checked against the source tree."""
    code = fn.__code__
    assert code.co_filename.startswith("src/") and code.co_filename.endswith(".cpp")
    path = os.path.join(REPOSITORY, code.co_filename)
    if HAVE_SOURCES:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        assert 0 < code.co_firstlineno <= len(lines)
        # The recorded line ends the declaration's `Function(...)` expression, which names it.
        window = "\n".join(lines[max(0, code.co_firstlineno - 8):code.co_firstlineno])
        assert f'"{name}"' in window or "Function(" in window
    return code.co_filename, code.co_firstlineno


@pytest.mark.parametrize("fn, name", [
    (config.load_config, "load_config"),
    (samples.Bag.empty.__func__, "empty"),
    (samples.Bag.describe, "describe"),
    (samples.Square.area.fget, "area"),
    (samples.double_later, "double_later"),
    (samples.every_kind, "every_kind"),
], ids=["function", "classmethod", "staticmethod", "property", "coroutine", "all-kinds"])
def test_every_kind_of_function_names_its_declaration(fn, name):
    filename, line = declared(name, fn)
    # Every instruction stands on the declaration's line, so any frame of it shows that line.
    assert {entry[2] for entry in fn.__code__.co_lines()} == {line}
    assert fn.__code__.co_qualname == fn.__qualname__


def test_a_library_error_shows_the_declaring_files_and_lines(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        config.load_config(tmp_path / "missing.json")
    frames = traceback.extract_tb(caught.value.__traceback__)
    assert frames[0].filename == __file__
    (library,) = frames[1:]
    assert (library.filename, library.lineno) == declared("load_config", config.load_config)
    assert library.name == "load_config"
    if HAVE_SOURCES:
        assert 'Function("load_config"' in library.line


def test_user_frames_and_user_errors_pass_through_unchanged():
    def users_function(value):
        return 1 / value  # the user's own line

    wrapped = config.use_config_for_missing_args(users_function)
    with pytest.raises(ZeroDivisionError, match="division by zero") as caught:
        wrapped(0)
    frames = traceback.extract_tb(caught.value.__traceback__)
    assert [f.name for f in frames[-2:]] == ["wrapped", "users_function"]
    assert frames[-2].filename == "src/tamrix_helmsy/core/config.cpp"
    assert frames[-1].filename == __file__ and frames[-1].line == "return 1 / value  # the user's own line"


@needs_sources
def test_inspect_gives_the_cpp_declaration():
    fn = config.load_config
    assert inspect.getsourcefile(fn) == "src/tamrix_helmsy/core/config.cpp"
    text = inspect.getsource(fn)
    assert text.lstrip().startswith("bridge::def(m, Function(\"load_config\"")
    assert ".impl(" in text and text.rstrip().endswith(";")
    # A declaration whose parameters take several lines is read from its first line.
    lines, start = inspect.findsource(samples.every_kind)
    assert "every_kind" in lines[start] and start + 1 <= samples.every_kind.__code__.co_firstlineno
    # A method declared in a class table reads as its declaration, lambda body included.
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder

    text = inspect.getsource(SimpleDatasetBuilder.dataset)
    assert 'Function("dataset",' in text and text.count("Function(") == 1
    assert "from_dataframe" in text and text.rstrip().endswith(",")
    # Python code is read by inspect as before.
    assert inspect.getsource(declared).startswith("def declared(")


@needs_sources
def test_sources_survive_a_cleared_line_cache():
    linecache.clearcache()
    assert "load_config" in inspect.getsource(config.load_config)
    filename, line = declared("load_config", config.load_config)
    assert "load_config" in linecache.getline(filename, line)


def test_library_frames_are_not_user_code_for_the_tracer():
    from tamrix_helmsy.engine.implementations.scanner.helpers.user_code_registry import (
        UserCodeRegistry,
    )

    seen = {}

    def users_function():
        seen["library"] = sys._getframe(1)
        seen["user"] = sys._getframe(0)

    config.use_config_for_missing_args(users_function)()
    registry = UserCodeRegistry(skip_module_paths={os.path.dirname(os.__file__)})
    assert seen["library"].f_code.co_name == "wrapped"
    assert not registry.is_user_code(seen["library"])
    # The tracer never counts files under the temporary folder as the user's, so a checkout
    # there has no user frame here.
    in_tmp = os.path.realpath(__file__).startswith("/tmp/")
    assert registry.is_user_code(seen["user"]) is not in_tmp


def test_log_records_of_the_library_name_the_declaring_file_and_line(caplog):
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
    from tamrix_helmsy.core.snapshots.snapshot_scans import SparsityScan

    frame = pd.DataFrame({"a": [0.0, 1.0, 2.0, 0.0] * 5, "label": [0, 1] * 10})
    dataset = SimpleDatasetBuilder.dataset(frame, label="label", register_creation=False)
    snapshot = SimpleNamespace(dataset=dataset, comparison_dataset=None, model=None,
                               bias_params=None, name="snap")
    with caplog.at_level(logging.INFO, logger="scan_sparsity"):
        SparsityScan.execute(snapshot=snapshot)
    execute = inspect.unwrap(SparsityScan.execute).__code__
    records = [r for r in caplog.records if r.name == "scan_sparsity"]
    assert records and {(r.pathname, r.lineno, r.funcName) for r in records} == {
        (execute.co_filename, execute.co_firstlineno, "execute")}
    assert execute.co_filename == "src/tamrix_helmsy/core/snapshots/snapshot_scans/sparsity_scans.cpp"
