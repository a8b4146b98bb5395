"""The engine utilities package, the semantic-version field and the package-data paths."""

import sys

import pydantic
import pytest
import semver

from tamrix_helmsy.engine.utils.get_sample_data_path import _get_sample_data_path
from tamrix_helmsy.engine.utils.semver_pydantic import TamrixSemanticVersion


def test_the_package_exports_five_names():
    namespace = {}
    exec("from tamrix_helmsy.engine.utils import *", namespace)
    names = sorted(k for k in namespace if k != "__builtins__")
    assert names == sorted(
        ["TamrixSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix",
         "verify_code"]
    )
    import tamrix_helmsy.engine.utils as utils

    assert utils.__all__ == ["TamrixSemanticVersion", "create_lineage_graph_from_nodes",
                             "LRUCache", "apply_code_fix", "verify_code"]


class Config(pydantic.BaseModel):
    version: TamrixSemanticVersion


def test_versions_read_from_json_and_code_and_written_as_text():
    config = Config.model_validate_json('{"version": "1.2.3"}')
    assert isinstance(config.version, semver.Version)
    assert (config.version.major, config.version.minor, config.version.patch) == (1, 2, 3)
    assert config.model_dump() == {"version": "1.2.3"}
    assert config.model_dump_json() == '{"version":"1.2.3"}'
    version = semver.Version.parse("2.0.0")
    assert Config(version=version).version is version
    assert Config(version="1.0.0-rc.1+build.5").model_dump()["version"] == "1.0.0-rc.1+build.5"
    assert Config.model_json_schema()["properties"]["version"] == {"title": "Version",
                                                                   "type": "string"}


@pytest.mark.parametrize("bad", ["1.2", 1, ""])
def test_bad_versions_are_validation_errors(bad):
    with pytest.raises(pydantic.ValidationError):
        Config(version=bad)


def test_sample_data_path_lies_inside_the_package(monkeypatch, tmp_path):
    # The installed package data is found ...
    assert (_get_sample_data_path("core/db/migrations") / "0001_initial.sql").is_file()
    # ... whether the package's file is its source inside the package folder or a file beside it.
    package = sys.modules["tamrix_helmsy"]
    folder = tmp_path / "tamrix_helmsy"
    for file in (folder / "__init__.py", tmp_path / "tamrix_helmsy.cpython-311-x86_64-linux-gnu.so"):
        monkeypatch.setattr(package, "__file__", str(file))
        assert _get_sample_data_path() == folder / "sample_data"
        assert _get_sample_data_path("engine/db/migrations") == folder / "engine" / "db" / "migrations"
    monkeypatch.setattr(package, "__file__", None)
    with pytest.raises(ValueError, match='^Unable to find source for module "tamrix_helmsy".$'):
        _get_sample_data_path()


@pytest.mark.parametrize("name", ["/etc", "../outside", "engine/../../x"])
def test_sample_data_path_refuses_names_that_leave_the_package(name):
    with pytest.raises(ValueError, match="relative path inside the package"):
        _get_sample_data_path(name)
