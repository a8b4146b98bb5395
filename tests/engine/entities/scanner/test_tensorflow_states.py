"""Data states of TensorFlow datasets and tensors (skipped where TensorFlow is not installed)."""

import importlib.util
import os

import pytest


def test_module_quietens_tensorflow_whether_or_not_installed():
    from tamrix_helmsy.engine.entities.scanner import DataStateFactory, datastate_objects

    assert os.environ["TF_CPP_MIN_LOG_LEVEL"] == "3"
    names = [t.__module__.split(".")[0] for t in DataStateFactory.registered_types()]
    if importlib.util.find_spec("tensorflow") is None:
        assert "tensorflow" not in names
        assert datastate_objects.tf is None
        assert not hasattr(datastate_objects, "TensorflowTensorState")


@pytest.fixture
def tf():
    return pytest.importorskip("tensorflow")


def state(value, role=None):
    from tamrix_helmsy.engine.entities.scanner import DataStateFactory, DataStateType

    made = DataStateFactory.create_datastate(value=value, line_no=1)
    if role:
        made.datastate_type = getattr(DataStateType, role)
    return made


G = "DataStateType.GENERIC"


@pytest.mark.parametrize(
    "make, features",
    [
        (lambda tf: tf.data.Dataset.from_tensor_slices({"a": [1, 2], "b": [3, 4]}), ["a", "b"]),
        (
            lambda tf: tf.data.Dataset.from_tensor_slices(([[1.0], [2.0]], [0, 1])),
            [f"tensorflow_dataset_{G}_col2"],
        ),
        (
            lambda tf: tf.data.Dataset.from_tensor_slices(([[1.0], [2.0]], [0, 1])).batch(1),
            [f"tensorflow_dataset_{G}_col1"],
        ),
        (lambda tf: tf.data.Dataset.from_tensor_slices([1, 2, 3]), [f"tensorflow_dataset_{G}_col1"]),
    ],
    ids=["dict", "pair", "batched-pair", "one-array"],
)
def test_dataset_features(tf, make, features):
    assert state(make(tf)).features == features


def test_dataset_table_names_columns_after_one_to_one_features(tf):
    dataset = tf.data.Dataset.from_tensor_slices({"a": [1, 2], "b": [3, 4]})
    frame = state(dataset).dataframe
    assert list(frame.columns) == ["a", "b"] and frame.values.tolist() == [[1, 3], [2, 4]]
    pair = state(tf.data.Dataset.from_tensor_slices(([[1.0, 2.0], [3.0, 4.0]], [0, 1])))
    assert list(pair.dataframe.columns) == ["col_0", "col_1", "col_2"]
    assert pair.categorical_features == []  # its one feature has no column of its own


def test_dataset_length(tf):
    assert len(state(tf.data.Dataset.range(10))) == 10
    with pytest.raises(ValueError):
        len(state(tf.data.Dataset.range(3).repeat()))


def test_tensor_states(tf):
    matrix = state(tf.constant([[1, 2], [3, 4], [5, 6]]))
    assert matrix.features == [f"tensor_{G}_col0", f"tensor_{G}_col1"]
    assert matrix.dataframe.shape == (3, 2) and len(matrix) == 3
    vector = state(tf.constant([1, 2, 3, 4]), role="LABELS")
    assert vector.features == ["tensor_DataStateType.LABELS_col1"] and len(vector) == 4


def test_scan_of_a_script_with_a_dataset_and_a_tensor(tf, seeded_capture_targets):
    from tamrix_helmsy.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(
        "import tensorflow as tf\n"
        "data = tf.data.Dataset.from_tensor_slices({'a': [1, 2], 'b': [3, 4]})\n"
        "tensor = tf.constant([[1.0, 2.0]])\n"
    )
    kinds = {type(s).__name__ for s in result.values if s.names & {"data", "tensor"}}
    assert kinds == {"TensorflowDatasetState", "TensorflowTensorState"}
