"""The pandas embeddings dataset: stored layout, vector types, checksums, lookups, refusals."""
import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from tamrix_helmsy.core.datasets.pandas import PandasEmbeddingsDataset


def frame(**columns):
    return pd.DataFrame({"item_id": [10, 11, 12], **columns})


def row_by_row(df, item_col="item_id"):
    """What pandas' own row aggregation gives for the embedding columns."""
    return list(df.drop(columns=[item_col]).agg(np.array, axis=1))


def test_layout_and_members():
    df = frame(a=[1.0, 2.0, 3.0], b=[4.0, 5.0, 6.0])
    ds = PandasEmbeddingsDataset(df, "films")
    assert list(ds.data.columns) == ["item_id", "embedding"]
    assert ds.embedding_values is ds.data and ds.backend is EmbeddingsDatasetBackend.PANDAS
    assert ds.name == "films" and ds.item_identifier == "item_id" and ds.number_of_items == 3
    assert ds.items.equals(df[["item_id"]])
    assert ds.id == "dataset_" + ds.checksum[:8] and ds.checksum.isdigit()
    np.testing.assert_array_equal(ds.embedding_values_for(11), [2.0, 5.0])
    df.loc[0, "a"] = 99.0  # the dataset keeps its own copy
    assert ds.embedding_values_for(10)[0] == 1.0
    assert PandasEmbeddingsDataset(df).name == "anonymous"
    assert PandasEmbeddingsDataset(df, "").name == ""


KINDS = {
    "float64": dict(a=[0.5, np.nan, 2.0], b=[1.0, 2.0, 3.0]),
    "int-and-float": dict(a=[1, 2, 3], b=[0.5, 1.5, 2.5]),
    "int-only": dict(a=[1, 2, 3], b=[4, 5, 6]),
    "float32": dict(a=np.array([1, 2, 3], dtype="float32"), b=[0.25, 0.5, 0.75]),
    "nullable": dict(a=pd.array([1.0, None, 3.0], dtype="Float64"),
                     b=pd.array([1, 2, None], dtype="Int64")),
    "boolean": dict(a=pd.array([True, None, False], dtype="boolean"), b=[1.0, 2.0, 3.0]),
    "category": dict(a=pd.Categorical(["x", "y", "x"]), b=[1.0, 2.0, 3.0]),
    "object-text": dict(a=["female", None, np.nan], b=[1, 2, 3]),
    "datetime": dict(a=pd.to_datetime(["2024-01-01", None, "2024-01-03"]).tz_localize("UTC"),
                     b=[1.0, 2.0, 3.0]),
    "extreme": dict(a=[1e308, -1e308, 1e-308], b=[0.0, 5e-324, 1e300]),
}


@pytest.mark.parametrize("columns", KINDS.values(), ids=KINDS.keys())
def test_vectors_are_the_rows_in_the_columns_common_type(columns):
    df = frame(**columns)
    stored = list(PandasEmbeddingsDataset(df).data["embedding"])
    expected = row_by_row(df)
    assert [v.dtype for v in stored] == [v.dtype for v in expected]
    for got, want in zip(stored, expected):
        assert got.shape == want.shape
        assert all((g is w) or (g == w) or (pd.isna(g) and pd.isna(w))
                   for g, w in zip(got.tolist(), want.tolist()))


def test_number_columns_become_row_views_of_one_owned_block():
    df = frame(a=[1.0, 2.0, 3.0], b=[4, 5, 6])
    cells = list(PandasEmbeddingsDataset(df).data["embedding"])
    block = cells[0].base
    assert block.flags.c_contiguous and block.shape == (3, 2)
    assert all(cell.base is block for cell in cells)
    assert not np.shares_memory(block, df.to_numpy())


def test_checksum_ignores_order_labels_and_item_column_name():
    df = frame(a=[1.0, 2.0, 3.0], b=[4.0, 5.0, 6.0])
    shuffled = df.iloc[[2, 0, 1]].set_axis(["x", "y", "z"]).rename(columns={"item_id": "film"})
    one = PandasEmbeddingsDataset(df)
    other = PandasEmbeddingsDataset(shuffled, item_col="film")
    assert one.checksum == other.checksum and one.id == other.id
    nearly = frame(a=[1.0 + 1e-12, 2.0, 3.0], b=[4.0, 5.0, 6.0])  # same printed vectors
    assert PandasEmbeddingsDataset(nearly).checksum == one.checksum
    assert PandasEmbeddingsDataset(frame(a=[1.5, 2.0, 3.0], b=[4.0, 5.0, 6.0])).checksum \
        != one.checksum


def test_repeated_missing_and_unknown_items():
    df = pd.DataFrame({"item_id": [7, 7, None], "a": [1.0, 2.0, 3.0]})
    ds = PandasEmbeddingsDataset(df)
    assert ds.number_of_items == 3 and ds.items["item_id"].tolist()[:2] == [7, 7]
    np.testing.assert_array_equal(ds.embedding_values_for(7), [1.0])
    with pytest.raises(ValueError, match='^No item with id "42" in the dataset.$') as error:
        ds.embedding_values_for(42)
    assert isinstance(error.value.__cause__, IndexError)
    with pytest.raises(ValueError, match='No item with id "nan"'):
        ds.embedding_values_for(np.nan)


def test_frame_without_rows():
    ds = PandasEmbeddingsDataset(pd.DataFrame({"item_id": [], "a": [], "b": []}))
    assert ds.number_of_items == 0 and ds.items.empty
    assert ds.checksum == "0" and ds.id == "dataset_0"
    with pytest.raises(ValueError, match="No item"):
        ds.embedding_values_for(0)


@pytest.mark.parametrize("df, item_col, error, message", [
    (frame(), "item_id", ValueError, "no embedding columns besides the item column 'item_id'"),
    (pd.DataFrame({"embedding": [1], "a": [0.5]}), "embedding", ValueError,
     'cannot be named "embedding"'),
    (frame(a=[1.0, 2.0, 3.0]), "film", KeyError, "film"),
], ids=["no-embedding-columns", "item-column-named-embedding", "missing-item-column"])
def test_refused_frames(df, item_col, error, message):
    with pytest.raises(error, match=message):
        PandasEmbeddingsDataset(df, item_col=item_col)
