"""Test configurations: validation, equality, dumps and parameter lookups."""

import json

import pytest
from pydantic import ValidationError

from tamrix_helmsy.engine.entities.test_config import Category, EntityTest, FeatureType

BASE = {"name": "scan_missing_data", "category": "general", "parameters": {"dataset": 5},
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "description": "missing values", "feature_type": ["numerical", "categorical"],
        "version": "1.2.3", "active": True}


def make(**changes):
    return EntityTest.model_validate({**BASE, **changes})


def test_exports_and_enumerations():
    import tamrix_helmsy.engine.entities.test_config as package

    assert package.__all__ == ["Category", "EntityTest", "FeatureType"]
    assert [c.value for c in Category][:3] == ["general", "great_expectations", "data_patterns"]
    assert len(Category) == 9 and Category.MODEL == "model"
    assert [f.value for f in FeatureType] == ["categorical", "numerical", "datetime"]


def test_read_from_json_as_a_new_user_would():
    test = EntityTest.model_validate_json(json.dumps({**BASE, "type": "ignored", "condition": {
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "minimum_number_of_dataset_features": 2}}))
    assert test.alias == "scan_missing_data" and test.category is Category.GENERAL
    assert test.feature_type == [FeatureType.NUMERICAL, FeatureType.CATEGORICAL]
    assert str(test.version) == "1.2.3" and test.metadata == {}
    assert test.condition.minimum_number_of_dataset_id_features == 0
    assert not test.condition.requires_parents and test.dsa_eligible
    assert not hasattr(test, "type")
    dumped = json.loads(test.to_json())
    assert list(dumped) == ["name", "alias", "category", "parameters",
                            "number_of_datasets_required", "number_of_models_required",
                            "description", "feature_type", "version", "active", "metadata",
                            "requires_dataset_features", "condition", "dsa_eligible"]
    assert dumped["version"] == "1.2.3" and dumped["category"] == "general"
    assert " " not in test.to_json().replace("missing values", "")
    plain = test.to_dict()
    assert "version" not in plain and plain["category"] is Category.GENERAL
    assert plain["condition"]["minimum_number_of_dataset_features"] == 2
    assert EntityTest.model_validate_json(test.to_json()).to_json() == test.to_json()


@pytest.mark.parametrize(
    "changes, field",
    [({"alias": None}, "alias"), ({"category": "GENERAL"}, "category"),
     ({"version": "1.2"}, "version"), ({"version": 1}, "version"),
     ({"feature_type": ["text"]}, "feature_type"), ({"parameters": None}, "parameters")],
    ids=["null-alias", "member-name", "short-version", "number-version", "feature-type",
         "parameters"],
)
def test_invalid_fields_are_named(changes, field):
    with pytest.raises(ValidationError) as excinfo:
        make(**changes)
    assert {e["loc"][0] for e in excinfo.value.errors()} == {field}


def test_missing_fields_are_reported_together():
    with pytest.raises(ValidationError) as excinfo:
        EntityTest.model_validate({"name": "x"})
    assert len(excinfo.value.errors()) == 8


def test_equality_compares_alias_version_pair_and_parameters():
    assert make() == make(name="other", alias="scan_missing_data", category="model",
                          description="different")
    assert make() != make(parameters={"dataset": 6})
    assert make() != make(version="1.2.4")
    assert make() != BASE
    # Joined as one text these two would both read "x10.2.0".
    assert make(alias="x1", version="0.2.0") != make(alias="x", version="10.2.0")


def test_hash_follows_the_json_text():
    a, b = make(), make()
    assert hash(a) == hash(b) and len({a, b}) == 1
    before = hash(a)
    a.metadata["note"] = 1
    assert hash(a) != before


def test_metadata_is_not_shared():
    a, b = make(), make()
    a.metadata["x"] = 1
    assert b.metadata == {}


def test_details():
    assert make(parameters={"dataset": 0, "model": None}).get_test_details() == {
        "test_name": "scan_missing_data", "description": "missing values",
        "dataset_object_id": "0", "comparison_dataset_object_id": None,
        "model_object_id": None}

