"""The prompt data package pointed at a folder of the test's own."""

import importlib.util
import sys

import pytest


@pytest.fixture
def prompt_folder(tmp_path, monkeypatch):
    """The prompt-data package pointed at a folder of the test's own; returns the folder."""
    import tamrix_helmsy.data.agent  # noqa: F401  (the real package, restored afterwards)

    folder = tmp_path / "agent_data"
    folder.mkdir()
    init = folder / "__init__.py"
    init.write_text("")
    spec = importlib.util.spec_from_file_location(
        "tamrix_helmsy.data.agent", init, submodule_search_locations=[str(folder)])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setitem(sys.modules, "tamrix_helmsy.data.agent", module)
    return folder
