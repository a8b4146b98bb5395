"""The recommender dataset contract: its two enumerations and its eighteen abstract members."""

import types
from abc import ABC, ABCMeta

import pytest

from tamrix_helmsy.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from tamrix_helmsy.core.datasets.backend import DataBackend

MEMBERS = [
    "backend", "overall_checksum", "checksum", "id", "name", "user_identifier",
    "item_identifier", "users", "items", "number_of_users", "item_metadata_dimensions",
    "number_of_items", "recommendation_scores", "recommendation_scores_for",
    "engagement_scores", "engagement_scores_for", "item_metadata", "item_metadata_for",
]
METHODS = {"recommendation_scores_for", "engagement_scores_for", "item_metadata_for"}


def test_enumerations():
    assert list(RecommenderDataSegment) == [
        RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.ENGAGEMENT,
        RecommenderDataSegment.METADATA]
    assert list(RecommenderDatasetBackend) == [
        RecommenderDatasetBackend.PANDAS, RecommenderDatasetBackend.SPARK,
        RecommenderDatasetBackend.POLARS]
    assert RecommenderDataSegment(2) is RecommenderDataSegment.METADATA
    assert RecommenderDatasetBackend(0) is RecommenderDatasetBackend.PANDAS
    assert RecommenderDataSegment.RECOMMENDATIONS != 0
    assert RecommenderDataSegment.RECOMMENDATIONS.value == 0
    assert RecommenderDatasetBackend.PANDAS != DataBackend.PANDAS
    with pytest.raises(ValueError):
        RecommenderDataSegment(3)
    with pytest.raises(KeyError):
        RecommenderDatasetBackend["DASK"]


def _subclass(members):
    body = {}
    for name in members:
        if name in METHODS:
            body[name] = lambda self, arg: None
        else:
            body[name] = property(lambda self: None)
    return types.new_class("Partial", (AbstractRecommenderDataset[object, object],),
                           exec_body=lambda ns: ns.update(body))


def test_abstract_members_and_subclassing():
    assert AbstractRecommenderDataset.__abstractmethods__ == frozenset(MEMBERS)
    assert isinstance(AbstractRecommenderDataset, ABCMeta)
    assert not issubclass(AbstractRecommenderDataset, ABC)
    assert AbstractRecommenderDataset.checksum.fget.__annotations__["return"] == (
        "dict[RecommenderDataSegment, str]")
    with pytest.raises(TypeError):
        AbstractRecommenderDataset()
    with pytest.raises(TypeError):
        _subclass(MEMBERS[:-1])()
    complete = _subclass(MEMBERS)()
    assert complete.item_metadata_for("x") is None
    with pytest.raises(TypeError):
        AbstractRecommenderDataset[int]
