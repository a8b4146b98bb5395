"""The catalogue of configured tests and the packaged configuration files."""

import json
from pathlib import Path

import pytest
from pydantic import TypeAdapter, ValidationError

import tamrix_helmsy.engine.test_pool.config_test_pool as pool_module
from tamrix_helmsy.engine.entities.rca_config import RCARecommenderConfig
from tamrix_helmsy.engine.entities.test_config import Category, EntityTest
from tamrix_helmsy.engine.test_pool import ConfigTestPool
from tamrix_helmsy.engine.utils.get_sample_data_path import _get_sample_data_path

TEST = {"name": "t", "category": "general", "parameters": {"dataset": None},
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "description": "d", "feature_type": ["numerical"], "version": "1.0.0", "active": True}


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A pool module whose configuration folder is the test's own."""
    monkeypatch.setattr(pool_module, "__file__", str(tmp_path / "config_test_pool.py"))
    path = tmp_path / "config"
    path.mkdir()
    return path


def write(folder, name, tests, **extra):
    (folder / name).write_text(json.dumps({"tests": tests, **extra}), encoding="utf-8")


def test_the_packaged_catalogue_by_category():
    pool = ConfigTestPool()
    lookup = pool.lookup_dict
    assert list(lookup) == list(Category)
    assert pool.lookup_dict is lookup
    # Every category that a recommender draws from holds at least one test.
    for kind in (Category.GENERAL, Category.UNIVARIATE, Category.CATEGORICAL_DATA,
                 Category.DISTRIBUTION_DIFFERENCES, Category.MODEL, Category.MIXED_DATATYPES):
        assert lookup[kind], kind
    z_score = lookup[Category.UNIVARIATE][0]
    assert z_score.name == "z_score" and set(z_score.parameters) == {"dataset", "threshold"}
    mixed = lookup[Category.MIXED_DATATYPES]
    assert all("metric_filter" in t.parameters for t in mixed)
    assert any("datetime" in t.feature_type for t in mixed)
    assert {t.alias for t in pool.list_all_configs} == {
        t.alias for tests in lookup.values() for t in tests}


def test_every_packaged_file_validates():
    folder = Path(pool_module.__file__).parent / "config"
    files = sorted(folder.glob("*.json"))
    assert files
    for path in files:
        TypeAdapter(list[EntityTest]).validate_python(json.loads(path.read_text())["tests"])


def test_every_packaged_root_cause_file_validates_and_names_catalogue_tests():
    catalogue = {t.alias for t in ConfigTestPool().list_all_configs}
    files = sorted(_get_sample_data_path("engine/rca/config").glob("*.json"))
    assert files
    answered = set()
    for path in files:
        for entry in TypeAdapter(list[RCARecommenderConfig]).validate_json(path.read_text()):
            answered.add(entry.test_name)
            for tests in entry.rca_config.tests.nodes.values():
                assert set(tests) <= catalogue
    assert answered == catalogue


def test_an_empty_or_missing_folder(folder):
    pool = ConfigTestPool()
    assert all(tests == [] for tests in pool.lookup_dict.values())
    assert len(pool.lookup_dict) == len(Category) and pool.list_all_configs == []
    folder.rmdir()
    assert ConfigTestPool().list_all_configs == []


def test_duplicates_across_files(folder):
    write(folder, "a.json", [TEST], note="ignored")
    write(folder, "b.json", [TEST, dict(TEST, description="other")])
    write(folder, "c.json", [])
    (folder / "notes.txt").write_text("not a catalogue")
    pool = ConfigTestPool()
    assert len(pool.lookup_dict[Category.GENERAL]) == 3
    first = pool.list_all_configs
    assert len(first) == 2 and {t.description for t in first} == {"d", "other"}
    assert set(map(id, pool.list_all_configs)) == set(map(id, first))


def test_one_bad_file_fails_every_read_until_mended(folder):
    write(folder, "a.json", [TEST])
    write(folder, "b.json", [dict(TEST, category="nonsense")])
    pool = ConfigTestPool()
    for _ in range(2):
        with pytest.raises(ValidationError):
            pool.lookup_dict
    write(folder, "b.json", [])
    assert len(pool.list_all_configs) == 1


@pytest.mark.parametrize(
    "content, error",
    [("not json", ValueError), ("[]", TypeError), ('{"other": []}', KeyError),
     ('{"tests": {}}', ValidationError)],
    ids=["not-json", "not-an-object", "no-tests", "tests-not-a-list"],
)
def test_malformed_files(folder, content, error):
    (folder / "bad.json").write_text(content)
    with pytest.raises(error):
        ConfigTestPool().lookup_dict
