"""The pandas recommender dataset: a view over the caller's frames, its checksums, per-user
lookups and `create_from_denormalized`."""

import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_recommender_dataset import (
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset
from tamrix_helmsy.core.datasets.utils import hash_pandas_df

REC, META = RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.METADATA


@pytest.fixture
def scores():
    return pd.DataFrame({
        "user_id": ["b", "a", "b", "c", "b"],
        "item_id": [1, 2, 3, 1, 2],
        "recommendation_score": [0.9, 0.2, 0.4, 0.8, 0.1],
        "engagement_score": [1.0, 0.0, 1.0, 0.0, 0.0],
        "extra": [1, 2, 3, 4, 5],
    })


@pytest.fixture
def metadata():
    return pd.DataFrame({"item_id": [1, 2, 3, 9, 1], "genre": [1, 0, 1, 0, 7],
                         "year": [1990, 2000, 2010, 2020, 1999]})


def test_views_and_lookups(scores, metadata):
    ds = PandasRecommenderDataset(scores, metadata)
    assert (ds.user_identifier, ds.item_identifier) == ("user_id", "item_id")
    assert ds.name == "PandasRecommenderDataset"
    assert ds.backend is RecommenderDatasetBackend.PANDAS
    assert ds.users.tolist() == ["b", "a", "c"] and ds.users.index.tolist() == [0, 1, 2]
    assert ds.number_of_users == 3
    assert ds.items.tolist() == [1, 2, 3] and ds.number_of_items == 3
    assert list(ds.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
    assert list(ds.engagement_scores.columns) == ["user_id", "item_id", "engagement_score"]
    assert ds.item_metadata is metadata
    assert ds.item_metadata_dimensions.tolist() == ["genre", "year"]
    rows = ds.recommendation_scores_for("b")
    assert rows.index.tolist() == [0, 2, 4] and rows.shape == (3, 3)
    assert ds.engagement_scores_for("zz").empty
    assert list(ds.engagement_scores_for(None).columns) == [
        "user_id", "item_id", "engagement_score"]
    first = ds.item_metadata_for(1)
    assert first.to_dict() == {"genre": 1, "year": 1990} and first.name == 0
    with pytest.raises(ValueError, match="^Unable to find item 42$") as caught:
        ds.item_metadata_for(42)
    assert caught.value.__cause__ is not None


def test_checksums(scores, metadata):
    ds = PandasRecommenderDataset(scores, metadata)
    h1, h2 = hash_pandas_df(scores), hash_pandas_df(metadata)
    assert ds.checksum == {REC: format(h1, "x"), META: str(h2)}
    assert list(ds.checksum) == [REC, META]
    assert ds.overall_checksum == format(h1 + h2, "x")
    assert ds.id == "dataset_" + ds.overall_checksum[:8]
    shuffled = PandasRecommenderDataset(scores.iloc[::-1].reset_index(drop=True), metadata)
    assert shuffled.id == ds.id
    changed = scores.copy()
    changed.loc[0, "extra"] = 99
    assert PandasRecommenderDataset(changed, metadata).checksum[REC] != ds.checksum[REC]
    empty = PandasRecommenderDataset(scores.iloc[:0], metadata.iloc[:0])
    assert empty.checksum == {REC: "0", META: "0"}
    assert (empty.overall_checksum, empty.id) == ("0", "dataset_0")
    # A live view: a change to the caller's frame shows at once.
    scores.loc[1, "recommendation_score"] = 0.25
    assert ds.checksum[REC] != format(h1, "x")


def test_create_from_denormalized(scores, metadata):
    ds = PandasRecommenderDataset.create_from_denormalized(scores, metadata)
    assert ds._user_item_engagement_scores is scores
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: "
                                         r"\{'engagement_score'\}$"):
        PandasRecommenderDataset.create_from_denormalized(
            scores.drop(columns="engagement_score"), metadata)
    with pytest.raises(ValueError, match="'user_id'") as caught:
        PandasRecommenderDataset.create_from_denormalized(
            scores.drop(columns=["user_id", "item_id"]), None)
    assert "'item_id'" in str(caught.value)
    with pytest.raises(ValueError, match="^Item metadata does not contain column 'item_id'$"):
        PandasRecommenderDataset.create_from_denormalized(scores, metadata.drop(columns="item_id"))

    class Mine(PandasRecommenderDataset):
        pass

    assert type(Mine.create_from_denormalized(scores, None)) is Mine


def test_without_item_metadata(scores):
    ds = PandasRecommenderDataset.create_from_denormalized(scores, None)
    assert ds.checksum[META] == "0"
    assert ds.overall_checksum == format(hash_pandas_df(scores), "x")
    assert ds.item_metadata_dimensions.empty
    with pytest.raises(ValueError, match="^Unable to find item 1$"):
        ds.item_metadata_for(1)


def test_nullable_user_column(scores, metadata):
    scores["user_id"] = scores["user_id"].astype("string")
    scores.loc[4, "user_id"] = pd.NA
    ds = PandasRecommenderDataset(scores, metadata)
    assert ds.number_of_users == 4
    assert ds.recommendation_scores_for("b").index.tolist() == [0, 2]
