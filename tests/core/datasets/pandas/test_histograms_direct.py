"""Histograms counted straight from the stored frame, column by column and all columns of a
summary in one pass, against the frame library's own counting of the converted frame."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.pandas import base_pandas_dataset
from tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.datasets.utils import str_index


def reference(frame, name, bins=15):
    """The histogram as pandas counts one column of the whole converted frame."""
    column = frame[name]
    values = column.dropna()
    if column.dtype.name == "object" or not pd.api.types.is_numeric_dtype(column.dtype):
        counted = values.value_counts(sort=False)
        return [[str_index(k, True) for k in counted.index], [int(c) for c in counted]]
    as_float = values.to_numpy(dtype="float64")
    neg, pos = np.isneginf(as_float), np.isposinf(as_float)
    values = values[~(neg | pos)]
    labels, counts = (["-inf"], [int(neg.sum())]) if neg.any() else ([], [])
    distinct = values.unique()
    if len(distinct):
        encoded = len(distinct) <= 100 and all(np.isnan(v) or v == int(v) for v in distinct)
        counted = values.value_counts(bins=len(distinct) if encoded else bins, sort=False)
        labels += [str_index(k, encoded) for k in counted.index]
        counts += [int(c) for c in counted]
    if pos.any():
        labels.append("inf")
        counts.append(int(pos.sum()))
    return [labels, counts]


def mixed_frame(rows, seed):
    rng = np.random.default_rng(seed)
    maybe = lambda share: rng.random(rows) < share  # noqa: E731

    def with_gaps(values, share=0.1):
        values = values.astype(object)
        values[maybe(share)] = None
        return values

    floats = rng.normal(size=rows)
    floats[maybe(0.1)] = np.nan
    infinite = rng.normal(size=rows) * 1e3
    infinite[: min(rows, 3)] = [np.inf, -np.inf, np.inf][: min(rows, 3)]
    return pd.DataFrame({
        "float": floats,
        "with_inf": infinite,
        "codes": rng.integers(-5, 5, rows),
        "wide_ints": rng.integers(0, 10**6, rows),
        "whole_floats": rng.integers(0, 7, rows).astype(float),
        "bool": maybe(0.3),
        "Int64": pd.array(with_gaps(rng.integers(0, 3, rows)), dtype="Int64"),
        "Float64": pd.array(with_gaps(rng.normal(size=rows)), dtype="Float64"),
        "boolean": pd.array(with_gaps(maybe(0.5)), dtype="boolean"),
        "text": with_gaps(rng.choice(["x", "y", "z"], rows)),
        "object_ints": pd.Series(rng.integers(0, 4, rows), dtype=object),
        "category": pd.Categorical(rng.choice(["p", "q"], rows)),
        "date": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 5, rows), unit="D"),
        "float32": rng.normal(size=rows).astype("float32"),
        "uint8": rng.integers(0, 250, rows).astype("uint8"),
        "constant": np.full(rows, 2.5),
        "one_int": np.full(rows, 3),
        "all_nan": np.full(rows, np.nan),
        "only_inf": np.full(rows, np.inf),
        "tiny": rng.normal(size=rows) * 1e-9,
        "near_one": 1 + (np.arange(rows) % 3) * 2.2e-16,
        "y": rng.integers(0, 2, rows),
    })


def dataset_of(frame, cls=SimplePandasDataset):
    names = [c for c in frame.columns if c != "y"]
    third = len(frame) // 3
    parts = [frame.iloc[:third], frame.iloc[third:2 * third], frame.iloc[2 * third:]]
    return cls(x_train=parts[0][names], y_train=parts[0]["y"], x_valid=parts[1][names],
               y_valid=parts[1]["y"], x_test=parts[2][names], y_test=parts[2]["y"],
               feature_names=names, categorical_features=names, target_name="y")


def outcome(call):
    try:
        return call()
    except Exception as error:  # compared by type and message below
        return error


def same(expected, got):
    if isinstance(expected, Exception) or isinstance(got, BaseException):
        return type(expected) is type(got) and str(expected) == str(got)
    return expected == got


@pytest.mark.parametrize("rows", [3, 10_000], ids=["three-rows", "ten-thousand-rows"])
def test_direct_histograms_equal_pandas_counting_of_the_converted_frame(rows):
    dataset = dataset_of(mixed_frame(rows, rows))
    converted = dataset.to_dataframe()
    names = list(converted.columns)
    together = base_pandas_dataset._summary_histograms(dataset, names, 15)
    for name, got in zip(names, together):
        expected = outcome(lambda: reference(converted, name))
        assert same(expected, got), name
        assert same(expected, outcome(lambda: dataset.histogram(name))), name
    assert isinstance(together[names.index("near_one")], ValueError)  # bin edges not unique
    assert together[names.index("with_inf")][0][0] == "-inf"


class OwnFrame(SimplePandasDataset):
    """A dataset whose frame carries one more column: read through the instance."""

    def to_dataframe(self):
        frame = super().to_dataframe()
        frame["extra"] = 7
        return frame


def test_a_subclass_frame_is_read_through_the_instance():
    dataset = dataset_of(mixed_frame(50, 1), OwnFrame)
    assert dataset.histogram("extra") == [["7"], [50]]
    assert base_pandas_dataset._summary_histograms(dataset, ["float"], 15) is None
    converted = dataset.to_dataframe()
    assert dataset.histogram("float", 5) == reference(converted, "float", 5)
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target "
                                         "nope in dataset."):
        dataset.histogram("nope")


class ConvertedFrame(BiasPandasDataset):
    """The same frame, read through the instance."""

    def to_dataframe(self):
        return super().to_dataframe()


@pytest.mark.parametrize("retained", [False, True], ids=["protected-apart", "protected-a-feature"])
def test_a_bias_dataset_reads_its_columns_and_protected_values_from_storage(retained):
    frame = mixed_frame(60, 3)
    sex = pd.Series(np.where(frame["codes"] > 0, "f", "m"), name="sex")
    if retained:  # a feature of the protected name holds other values: the protected ones win
        frame["sex"] = 1
    names = [c for c in frame.columns if c != "y"]
    parts = [slice(0, 20), slice(20, 40), slice(40, 60)]
    args = {}
    for split, rows in zip(["train", "valid", "test"], parts):
        args.update({f"x_{split}": frame[names].iloc[rows], f"y_{split}": frame["y"].iloc[rows],
                     f"protected_{split}": sex.iloc[rows]})
    col = {"features_col": names, "cat_col": names, "cont_col": []}
    stored = BiasPandasDataset(**args, col=col, target_name="y", protected_name="sex")
    through = ConvertedFrame(**args, col=col, target_name="y", protected_name="sex")
    columns = list(through.to_dataframe().columns)
    assert "sex" in columns
    together = base_pandas_dataset._summary_histograms(stored, columns, 15)
    assert base_pandas_dataset._summary_histograms(through, columns, 15) is None
    for name, got in zip(columns, together):
        expected = outcome(lambda: through.histogram(name))
        assert same(expected, got), name
        assert same(expected, outcome(lambda: stored.histogram(name))), name
    assert stored.histogram("sex") == [["m", "f"], [int((sex == "m").sum()), int((sex == "f").sum())]]
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target "
                                         "nope in dataset."):
        stored.histogram("nope")
