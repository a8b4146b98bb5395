"""Data-profile records: construction check, key equality and duplicate refusal."""

import dataclasses
import math

import pytest

from tamrix_helmsy.core.datasets.dataprofile import (
    DataProfile,
    DatasetType,
    FeatureDataProfile,
    FeatureType,
)


def test_feature_profile_defaults_and_frozen():
    p = FeatureDataProfile("age")
    assert p.type is FeatureType.Continuous
    assert (p.distinct_values, p.missing_values, p.missing_values_percentage) == (0, 0, 0.0)
    assert math.isnan(p.minimum) and math.isnan(p.maximum)
    assert p.condition is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.feature = "x"


@pytest.mark.parametrize("name", ["", "   ", " \t "], ids=["empty", "blanks", "tabs"])
def test_blank_feature_name_refused(name):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(name)


def test_surrounding_blanks_kept():
    assert FeatureDataProfile(" a ").feature == " a "


def test_equality_and_hash_by_feature_and_condition():
    a = FeatureDataProfile("f", FeatureType.ID, 3, 1.0, 2.0)
    b = FeatureDataProfile("f", FeatureType.Date, 9)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert FeatureDataProfile("f") != FeatureDataProfile("f", condition="x > 1")
    assert (a == None) is False and (a == "f") is False and (a == 1) is False  # noqa: E711


def test_data_profile_add_and_duplicates():
    dp = DataProfile("ds")
    assert dp.type is DatasetType.Base and dp.hash == ""
    assert DataProfile("x").feature_profiles is not dp.feature_profiles
    p = FeatureDataProfile("f")
    dp.add_feature_profile(p)
    dp.add_feature_profile(FeatureDataProfile("f", condition="a"))
    with pytest.raises(ValueError, match='^A profile for "f" already exists.$'):
        dp.add_feature_profile(FeatureDataProfile("f", distinct_values=5))
    with pytest.raises(ValueError):
        dp.add_feature_profile(p)
    assert len(dp.feature_profiles) == 2
    with pytest.raises(TypeError):
        hash(dp)


def test_enumerations():
    assert FeatureType(1) is FeatureType.Categorical and DatasetType(1) is DatasetType.Base
    assert FeatureType.Categorical != 1
    with pytest.raises(ValueError):
        FeatureType(0)
