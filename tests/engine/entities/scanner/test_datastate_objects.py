"""The data states of pandas, NumPy, Polars and Spark containers."""

import json

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def datastates():
    import tamrix_helmsy.engine.entities.scanner.datastate_objects as module

    return module


@pytest.mark.parametrize(
    "name, features",
    [
        pytest.param(None, ["0"], id="unnamed"),
        pytest.param("", [""], id="empty-text"),
        pytest.param(0, ["0"], id="zero"),
        pytest.param(False, ["False"], id="false"),
        pytest.param(7, ["7"], id="seven"),
    ],
)
def test_series_names(datastates, name, features):
    series = pd.Series([1, 2, 3], name=name)
    state = datastates.DataframeState(value=series, line_no=1)
    assert state.features == features
    assert list(state.dataframe.columns) == features and len(state) == 3
    assert series.name == name


def test_frames_with_repeated_or_colliding_labels(datastates):
    df = pd.DataFrame([[1, 2, 3, 4]], columns=["a", "a", "b", "a"])
    state = datastates.DataframeState(value=df, line_no=1)
    assert state.features == ["a_0", "a_1", "b", "a_2"]
    assert list(state.dataframe.columns) == state.features
    assert list(df.columns) == ["a", "a", "b", "a"]

    rows = 1200
    colliding = pd.DataFrame(
        {"first": ["x", "y"] * 600, "second": np.arange(rows), "third": ["p"] * rows}
    )
    colliding.columns = pd.Index([1, "1", "1_1"], dtype=object)
    state = datastates.DataframeState(value=colliding, line_no=1)
    assert state.features == ["1", "1_2", "1_1"]
    assert state.categorical_features == ["1", "1_1"]
    meta = state.metadata_json()
    json.dumps(meta)
    assert list(meta["columns"]) == ["1", "1_2", "1_1"]
    assert meta["columns"]["1"]["category_counts"] == {"x": 600, "y": 600}


def test_numpy_arrays(datastates, scanner):
    state = datastates.NumpyArrayState(value=np.arange(5), line_no=1)
    assert state.features == ["ndarray_DataStateType.GENERIC_col1"]
    assert state.dataframe.shape == (5, 1) and len(state) == 5
    labels = datastates.NumpyArrayState(
        value=np.zeros((4, 3)), line_no=1, datastate_type=scanner.DataStateType.LABELS
    )
    assert labels.features == [f"ndarray_DataStateType.LABELS_col{i}" for i in (1, 2, 3)]
    labels.datastate_type = scanner.DataStateType.GENERIC
    assert labels.features[0] == "ndarray_DataStateType.GENERIC_col1"
    empty = datastates.NumpyArrayState(value=np.zeros((2, 0)), line_no=1)
    assert empty.features == [] and empty.dataframe.shape == (2, 0) and len(empty) == 2
    structured = np.array([(1, 2.0)], dtype=[("x", "i8"), ("y", "f8")])
    state = datastates.NumpyArrayState(value=structured, line_no=1)
    assert state.features == ["x", "y"] and list(state.dataframe.columns) == ["x", "y"]
    json.dumps(state.metadata_json())


def test_polars_states(datastates):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    state = datastates.PolarsDataFrameState(value=frame, line_no=1)
    assert state.features == ["a", "b"] and len(state) == 3 and not state.is_lazy
    assert list(state.dataframe.columns) == ["a", "b"]
    series = datastates.PolarsDataFrameState(value=pl.Series([1, 2]), line_no=1)
    assert series.features == [""] and list(series.dataframe.columns) == [""]

    lazy = datastates.PolarsLazyDataFrameState(value=frame.lazy().filter(pl.col("a") > 1), line_no=1)
    assert lazy.is_lazy and lazy.features == ["a", "b"] and len(lazy) == 2
    pd.testing.assert_frame_equal(lazy.dataframe, frame.filter(pl.col("a") > 1).to_pandas())
    meta = lazy.metadata_json()
    json.dumps(meta)
    assert meta["table"]["number_of_rows"] == 2


def test_spark_states(datastates, spark):
    frame = spark.createDataFrame([(1, "x", 2.0), (2, "y", 3.0)], "a long, b string, a double")
    state = datastates.SparkDataFrameState(value=frame, line_no=1)
    assert state.is_lazy and len(state) == 2
    assert state.features == ["a_0", "b", "a_1"]
    pandas_view = state.dataframe
    assert list(pandas_view.columns) == state.features and pandas_view.shape == (2, 3)
    meta = state.metadata_json()
    json.dumps(meta)
    assert list(meta["columns"]) == ["a_0", "b", "a_1"]
    assert state.numerical_features == ["a_0", "a_1"]
