"""The binning step and the derived datasets."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.steps as steps

from _step_kit import make_dataset, run_steps


def numpy_binning(dataset, quantiles):
    """The binning written out with NumPy: quantiles of the reference split's present values,
    right-closed digitisation of every split, every other column as floats."""
    names = list(dataset.feature_names)
    binned = set(dataset.continuous_features)
    arrays = [frame.to_numpy() for frame in (dataset.features_training,
                                             dataset.features_validation,
                                             dataset.features_testing)]
    out = [np.empty((len(a), len(names))) for a in arrays]
    reference = arrays[0] if len(arrays[0]) else arrays[1]
    thresholds = {}
    for i, name in enumerate(names):
        if name not in binned:
            for a, o in zip(arrays, out):
                o[:, i] = a[:, i]
            continue
        column = reference[:, i]
        thresholds[name] = np.quantile(column[pd.notna(column)], quantiles, axis=0)
        for a, o in zip(arrays, out):
            o[:, i] = np.digitize(a[:, i], thresholds[name], right=True)
    return out, thresholds


def frames(rows, kinds, seed):
    rng = np.random.default_rng(seed)
    columns = {}
    for i, kind in enumerate(kinds):
        if kind == "float":
            values = rng.normal(size=rows) * 10.0 ** rng.integers(-3, 6)
        elif kind == "nan":
            values = np.where(rng.random(rows) < 0.2, np.nan, rng.normal(size=rows))
        elif kind == "int":
            values = rng.integers(-10**12, 10**12, rows)
        elif kind == "small":
            values = rng.integers(0, 7, rows).astype(np.int32)
        elif kind == "f32":
            values = rng.normal(size=rows).astype(np.float32)
        elif kind == "bool":
            values = rng.random(rows) < 0.5
        columns[f"c{i}_{kind}"] = values
    return pd.DataFrame(columns)


def binned_dataset(kinds, rows=(300, 200, 100), binned=None, seed=5, **kwargs):
    parts = []
    for n, offset in zip(rows, (0, 1, 2)):
        x = frames(n, kinds, seed + offset)
        parts += [x, pd.Series(np.arange(n) % 2, name="y"), pd.Series(np.arange(n) % 3)]
    names = list(parts[0].columns)
    cont = [n for n in names if binned is None or any(n.endswith(b) for b in binned)]
    return make_dataset(*parts, cont=cont, target_name="y", protected_name="group", **kwargs)


def run_binning(dataset, quantiles=None):
    return run_steps(steps.BinningStep(quantiles), dataset=dataset).store


@pytest.mark.parametrize(
    "kinds, rows, binned, quantiles",
    [
        (["float", "nan", "int", "small"], (300, 200, 100), None, None),
        (["int", "small"], (300, 200, 0), None, None),
        (["float", "f32", "small", "int"], (300, 200, 100), ["float", "small"], None),
        (["float", "bool"], (300, 200, 100), [], None),
        (["float", "nan"], (0, 250, 50), None, None),
        (["float", "nan"], (300, 200, 100), None, [0.9, 0.5, 0.25, 0.0]),
        (["float", "int"], (300, 200, 100), None, [0, 1]),
        (["nan"], (7, 5, 3), None, [0.0, 0.33, 0.5, 1.0]),
    ],
    ids=["floats-missing-ints", "whole-numbers", "some-binned", "objects-copied",
         "no-training-rows", "decreasing-levels", "integer-levels", "few-rows"],
)
def test_binning_equals_numpy(kinds, rows, binned, quantiles):
    dataset = binned_dataset(kinds, rows, binned)
    quantiles = quantiles or [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    store = run_binning(dataset, quantiles)
    expected, thresholds = numpy_binning(dataset, quantiles)
    result = store.binned_dataset
    for frame, want in zip((result.features_training, result.features_validation,
                            result.features_testing), expected):
        assert list(frame.columns) == list(dataset.feature_names)
        assert (frame.dtypes == "float64").all()
        np.testing.assert_array_equal(frame.to_numpy(), want)
    assert list(store.feature_thresholds) == list(thresholds)
    for name, values in thresholds.items():
        got = store.feature_thresholds[name]
        assert got.dtype == values.dtype and got.tobytes() == values.tobytes()


def test_thresholds_of_the_deciles_example():
    x = pd.DataFrame({"v": np.arange(1, 101, dtype=float)})
    valid = pd.DataFrame({"v": [0.0, 10.0, 11.0, 91.0, 1e9, np.nan]})
    dataset = make_dataset(x, pd.Series(np.zeros(100)), pd.Series(np.zeros(100)), valid,
                           pd.Series(np.zeros(6)), pd.Series(np.zeros(6)))
    store = run_binning(dataset)
    np.testing.assert_allclose(store.feature_thresholds["v"],
                               [1, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.1])
    training = store.binned_dataset.features_training["v"]
    assert list(training[[0, 9, 10, 90]]) == [0, 1, 2, 10]
    assert list(store.binned_dataset.features_validation["v"]) == [0, 1, 2, 10, 10, 10]


def test_missing_reference_values_are_left_out_of_the_thresholds():
    x = pd.DataFrame({"v": [np.nan, 1.0, 2.0, np.nan, 3.0, 4.0]})
    dataset = make_dataset(x, pd.Series(np.zeros(6)), pd.Series(np.zeros(6)))
    store = run_binning(dataset, [0.0, 0.5])
    np.testing.assert_array_equal(store.feature_thresholds["v"], [1.0, 2.5])
    assert list(store.binned_dataset.features_training["v"]) == [2, 0, 1, 2, 2, 2]


def test_binning_a_frame_held_as_objects_fails_as_numpy_does():
    dataset = binned_dataset(["float", "bool"], binned=["float"])
    with pytest.raises(TypeError, match="Cannot cast array data from dtype\\('O'\\)"):
        run_binning(dataset)


def test_a_constant_column_and_a_reference_without_values():
    x = pd.DataFrame({"v": np.full(5, 3.0)})
    valid = pd.DataFrame({"v": [3.0, 2.0, 4.0]})
    dataset = make_dataset(x, pd.Series(np.zeros(5)), pd.Series(np.zeros(5)), valid,
                           pd.Series(np.zeros(3)), pd.Series(np.zeros(3)))
    store = run_binning(dataset)
    assert list(store.feature_thresholds["v"]) == [3.0] * 10
    assert list(store.binned_dataset.features_training["v"]) == [0] * 5
    assert list(store.binned_dataset.features_validation["v"]) == [0, 0, 10]
    empty = make_dataset(pd.DataFrame({"v": [np.nan] * 3}), pd.Series(np.zeros(3)),
                         pd.Series(np.zeros(3)))
    with pytest.raises(IndexError):
        run_binning(empty)


def test_categorical_features_only_and_none(records):
    dataset = binned_dataset(["small", "int"], binned=[])
    store = run_binning(dataset)
    assert store.feature_thresholds == {}
    np.testing.assert_array_equal(store.binned_dataset.features_training.to_numpy(),
                                  dataset.features_training.to_numpy().astype(float))
    stub = SimpleNamespace(feature_names=("a",), continuous_features=None,
                           number_of_training_samples=1, number_of_validation_samples=0,
                           number_of_testing_samples=0)
    store = run_binning(stub)
    assert records() == [("INFO", "Nothing to bin, all columns have categorical data")]
    assert store.get("binned_dataset", None) is None and store.get("feature_thresholds", 0) == 0


def test_derived_datasets_continue_the_parent(small_dataset):
    store = run_binning(small_dataset)
    binned = store.binned_dataset
    assert binned.protected_name == "protected" and binned.target_name == "label"
    assert binned.target_categorical == small_dataset.target_categorical
    assert binned.history[:-1] == small_dataset.history and binned.history[-1][1] == ""
    assert list(binned.target_validation) == list(small_dataset.target_validation)
    assert list(binned.protected_training) == list(small_dataset.protected_training)
    assert binned.col == {"features_col": small_dataset.feature_names,
                          "cat_col": small_dataset.categorical_features,
                          "cont_col": small_dataset.continuous_features}
    repaired = steps.make_repaired_dataset(
        parent_dataset=small_dataset, x_train_r=small_dataset.features_training,
        y_train_r=small_dataset.target_training,
        protected_train_r=small_dataset.protected_training, x_valid_r=None, y_valid_r=None,
        protected_valid_r=None, x_test_r=None, protected_test_r=None, y_test_r=None,
        col=small_dataset.col, name="ResampleBiasedSegmentsStep")
    assert repaired.protected_name == "gender" and repaired.target_name == "label"
    assert repaired.history[-1][1] == "ResampleBiasedSegmentsStep"
    with pytest.raises(ValueError, match="col must not be None"):
        steps.make_binned_dataset(small_dataset, *[None] * 11)

