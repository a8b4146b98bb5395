"""SparkRecommenderDataset: users, items, score tables, lookups by literal value, dimensions,
checksums (exact sums on Python integers) and the id; nothing cached."""

import pytest

MAX = 2**63 - 1
MIN = -(2**63)


@pytest.fixture(scope="module")
def frames(spark):
    rows = spark.createDataFrame(
        [("u1", "i1", 0.9, 5.0), ("u1", "i2", 0.1, 1.0), ("u2", "i1", 0.5, 4.0),
         (None, "i3", 0.4, 2.0), ("o'k = 1", "i2", 0.3, 0.0)],
        "user_id string, item_id string, recommendation_score double, engagement_score double")
    metadata = spark.createDataFrame([("i1", "drama", 1999), ("i2", "comedy", 2005),
                                      ("i9", "noir", 1950)], ["item_id", "genre", "year"])
    return rows, metadata


@pytest.fixture(scope="module")
def module(spark):
    import tamrix_helmsy.spark.datasets.base_spark_recommender_dataset as module
    return module


@pytest.fixture(scope="module")
def dataset(module, frames):
    return module.SparkRecommenderDataset.create_from_denormalized(*frames)


def values(frame):
    return sorted((tuple(row) for row in frame.collect()), key=repr)


def test_users_items_scores_and_lookups(dataset, frames):
    from tamrix_helmsy.core.datasets.abstract_recommender_dataset import RecommenderDatasetBackend
    rows, metadata = frames
    assert dataset.name == "SparkRecommenderDataset"
    assert dataset.backend is RecommenderDatasetBackend.SPARK
    assert (dataset.user_identifier, dataset.item_identifier) == ("user_id", "item_id")
    # A null user counts once; items come from the user-item frame only.
    assert dataset.number_of_users == 4 and dataset.number_of_items == 3
    assert values(dataset.users) == values(rows.select("user_id").distinct())
    assert dataset.recommendation_scores.columns == ["user_id", "item_id", "recommendation_score"]
    assert dataset.engagement_scores.columns == ["user_id", "item_id", "engagement_score"]
    assert dataset.item_metadata is metadata
    assert values(dataset.recommendation_scores_for("u1")) == [("u1", "i1", 0.9),
                                                               ("u1", "i2", 0.1)]
    # The value is a literal, never expression text.
    assert values(dataset.engagement_scores_for("o'k = 1")) == [("o'k = 1", "i2", 0.0)]
    assert dataset.engagement_scores_for("u1' or '1'='1").count() == 0
    assert values(dataset.item_metadata_for("i2")) == [("i2", "comedy", 2005)]
    dims = dataset.item_metadata_dimensions
    assert dims.columns == ["item_metadata_dimensions"]
    assert not dims.schema.fields[0].nullable
    assert [r[0] for r in dims.collect()] == ["genre", "year"]


def test_lookup_failures_and_missing_columns(module, frames, spark):
    rows, metadata = frames
    broken = module.SparkRecommenderDataset(rows, metadata, recommendation_score_col="nope")
    with pytest.raises(ValueError, match="^Unable to find user u1$") as error:
        broken.recommendation_scores_for("u1")
    assert error.value.__cause__ is not None
    with pytest.raises(ValueError, match="^Unable to find item i1$"):
        module.SparkRecommenderDataset(rows, metadata, item_col="nope").item_metadata_for("i1")
    with pytest.raises(ValueError) as error:
        module.SparkRecommenderDataset.create_from_denormalized(rows.drop("engagement_score"),
                                                                metadata)
    assert str(error.value) == ("Missing required columns in denormalized data: "
                                "{'engagement_score'}")
    reordered = metadata.select("genre", "item_id", "year")
    dims = module.SparkRecommenderDataset(rows, reordered).item_metadata_dimensions
    assert [r[0] for r in dims.collect()] == ["item_id", "year"]
    only = module.SparkRecommenderDataset(rows, metadata.select("item_id"))
    assert only.item_metadata_dimensions.count() == 0


@pytest.mark.parametrize("scores, meta, recommendations, metadata, overall, id_", [
    (0, 0, "0", "0", "0", "dataset_0"),
    (10, 5, "a", "5", "f", "dataset_f"),
    (0, 255, "0", "255", "ff", "dataset_ff"),
    (-26, 0, "-1a", "0", "-1a", "dataset_-1a"),
    (MAX, MAX, "7fffffffffffffff", "9223372036854775807", "fffffffffffffffe", "dataset_ffffffff"),
    (MIN, MIN, "-8000000000000000", "-9223372036854775808", "-1" + "0" * 16,
     "dataset_-1000000"),
], ids=["empty", "small", "metadata-only", "negative", "largest", "smallest"])
def test_checksum_texts(module, frames, monkeypatch, scores, meta, recommendations, metadata,
                        overall, id_):
    from tamrix_helmsy.core.datasets.abstract_recommender_dataset import RecommenderDataSegment
    rows, metadata_frame = frames
    monkeypatch.setattr(module, "hash_df", lambda frame: scores if frame is rows else meta)
    dataset = module.SparkRecommenderDataset(rows, metadata_frame)
    assert dataset.checksum == {RecommenderDataSegment.RECOMMENDATIONS: recommendations,
                                RecommenderDataSegment.METADATA: metadata}
    assert list(dataset.checksum) == [RecommenderDataSegment.RECOMMENDATIONS,
                                      RecommenderDataSegment.METADATA]
    assert (dataset.overall_checksum, dataset.id) == (overall, id_)


def test_checksums_follow_the_frames_and_ignore_row_order(module, frames):
    from tamrix_helmsy.spark.datasets.utils import hash_df
    rows, metadata = frames
    dataset = module.SparkRecommenderDataset(rows, metadata)
    shuffled = module.SparkRecommenderDataset(rows.orderBy("engagement_score"), metadata)
    assert dataset.overall_checksum == shuffled.overall_checksum
    assert dataset.overall_checksum == format(hash_df(rows) + hash_df(metadata), "x")
    assert not rows.is_cached and not metadata.is_cached
