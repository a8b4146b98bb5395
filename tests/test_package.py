"""The native package: module creation on import, files, package data and pickling."""

import importlib
import importlib.resources
import os
import pickle
import subprocess
import sys

import pytest

import tamrix_helmsy


def package_root():
    return os.path.join(os.path.dirname(os.path.dirname(tamrix_helmsy.__spec__.origin)))


def test_root_is_a_package_with_data_folder():
    site = os.path.dirname(os.path.dirname(tamrix_helmsy.__file__))
    assert tamrix_helmsy.__file__ == os.path.join(site, "tamrix_helmsy", "__init__.py")
    assert list(tamrix_helmsy.__path__) == [os.path.join(site, "tamrix_helmsy")]


@pytest.mark.parametrize(
    "name, relative",
    [
        ("tamrix_helmsy.core", "core/__init__.py"),
        ("tamrix_helmsy.core.config", "core/config.py"),
        ("tamrix_helmsy.core.biasparams", "core/biasparams.py"),
    ],
    ids=["package", "module", "other-module"],
)
def test_module_files_mirror_dotted_paths(name, relative):
    module = importlib.import_module(name)
    expected = os.path.join(os.path.dirname(tamrix_helmsy.__file__), *relative.split("/"))
    assert module.__file__ == expected
    assert module.__spec__.origin == expected
    assert module.__name__ == name


def test_import_forms_give_the_same_module():
    import tamrix_helmsy.core.config as by_import
    from tamrix_helmsy.core import config as by_from

    assert by_import is by_from is importlib.import_module("tamrix_helmsy.core.config")
    assert sys.modules["tamrix_helmsy.core.config"] is by_import


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tamrix_helmsy.core.no_such_module")


def test_package_data_is_found_through_importlib_resources():
    core = importlib.resources.files("tamrix_helmsy.core")
    assert str(core) == os.path.join(os.path.dirname(tamrix_helmsy.__file__), "core")


def test_objects_of_native_modules_pickle_by_reference():
    from tamrix_helmsy.core.config import PipelineDetails, get_config

    details = PipelineDetails(name="p", run_id="r")
    assert pickle.loads(pickle.dumps(details)) == details
    assert pickle.loads(pickle.dumps(get_config)) is get_config


def test_importing_the_configuration_loads_no_heavy_dependency():
    heavy = ["pandas", "sklearn", "sqlalchemy", "pydantic_ai", "pyspark", "numpy", "scipy"]
    code = (
        "import sys, tamrix_helmsy.core.config\n"
        f"print([m for m in {heavy!r} if m in sys.modules])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
