"""Column-kind guessing, mixed-type detection and seeded splitting."""
import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.utils import (
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_cont_cat_col,
    split_dataset,
)


@pytest.mark.parametrize(
    "column, rows, categorical",
    [
        (lambda n: np.arange(n) % 10, 10_000, False),  # ratio exactly 0.001
        (lambda n: np.arange(n) % 9, 10_000, True),
        (lambda n: np.arange(n) % 2, 2_000, False),
        (lambda n: np.arange(n) % 2, 2_001, True),
        (lambda n: np.array(["t%d" % i for i in range(n)], dtype=object), 50, True),
        (lambda n: np.arange(n).astype("int8"), 50, True),
        (lambda n: np.arange(n) % 2 == 0, 50, True),
        (lambda n: np.full(n, np.nan), 1_001, True),
        (lambda n: np.arange(n, dtype="float64"), 50, False),
    ],
    ids=["ratio-at-limit", "ratio-below", "binary-2000", "binary-2001", "text", "int8", "bool",
         "all-nan-float", "distinct-float"],
)
def test_guess_frame_column(column, rows, categorical):
    df = pd.DataFrame({"c": column(rows)})
    cat, cont = guess_cont_cat_col(df, df.columns)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    assert (list(cat), list(cont)) == ((["c"], []) if categorical else ([], ["c"]))


def test_guess_arrays_other_data_and_names():
    floats = np.random.default_rng(0).normal(size=(50, 2))
    cat, cont = guess_cont_cat_col(floats, ["a", "b"])
    assert list(cat) == [] and sorted(cont) == ["a", "b"]
    texts = np.array([["x", "y"], ["z", "w"]], dtype=object)
    cat, cont = guess_cont_cat_col(texts, ["a", "b"])
    assert sorted(cat) == ["a", "b"] and list(cont) == []
    cat, cont = guess_cont_cat_col(None, ["a", "a", 3])
    assert list(cat) == [] and sorted(cont) == ["3", "a"]
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": []}), ["a"])


def test_guessed_names_keep_the_column_order_whatever_the_string_hashing():
    # The lists are sets of names, but a set's order changes with the interpreter's hash seed,
    # which made the features of one frame come out in another order on every run.
    import subprocess
    import sys

    code = (
        "import pandas as pd; from tamrix_helmsy.core.datasets.utils import guess_cont_cat_col;"
        "df = pd.DataFrame({n: ['x', 'y'] * 5 if n < 'm' else range(10) for n in "
        "['zeta', 'alpha', 'kappa', 'omega', 'beta', 'rho', 'delta', 'sigma']});"
        "c, n = guess_cont_cat_col(df, df.columns); print(c.tolist(), n.tolist())"
    )
    outputs = {
        subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                       env={**__import__("os").environ, "PYTHONHASHSEED": seed}).stdout
        for seed in ("1", "2", "3")
    }
    assert outputs == {"['alpha', 'kappa', 'beta', 'delta'] ['zeta', 'omega', 'rho', 'sigma']\n"}


def test_detect_mixed_types():
    df = pd.DataFrame({"m": [1, "a", 2], "t": ["a", "b", "c"], "f": [1, 2.5, 3]})
    assert detect_mixed_types(df) == ["m"]
    assert detect_mixed_types(pd.Series([1, "a"], name=7, dtype=object)) == ["7"]
    assert detect_mixed_types(pd.Series(["a", None, "b"])) == []


def test_split_dataset_regular_shares_are_seeded_and_cover_every_row():
    parts = split_dataset(pd.DataFrame({"a": range(100)}), (0.6, 0.2, 0.2), 4)
    assert [len(p) for p in parts] == [60, 20, 20]
    assert sorted(parts[0] + parts[1] + parts[2]) == list(range(100))
    assert parts == split_dataset(range(100), (0.0, 0.2, 0.2), 4)  # training share unused
    assert all(isinstance(p, tuple) for p in parts)


@pytest.mark.parametrize(
    "splits, sizes",
    [((0.8, 0.2, 0.0), (8, 2, 0)), ((0.8, 0.0, 0.2), (7, 1, 2)), ((0.0, 1, 0.5), (0, 10, 0))],
    ids=["no-testing", "no-validation", "all-validation"],
)
def test_split_dataset_special_shares(splits, sizes):
    train, valid, test = split_dataset(list(range(10)), splits, 2)
    assert (len(train), len(valid), len(test)) == sizes
    if splits[1] == 0:
        assert valid == (9,) and sorted(train + test) == list(range(9))
    if splits[1] == 1:
        assert valid == tuple(range(10))


def test_ensure_mutual_exclusion_removes_one_occurrence_per_name():
    new, others = ["a", "b"], [["b", "c"], ["a", "a"], []]
    assert ensure_mutual_exclusion(new, others) is None
    assert others == [["c"], ["a"], []] and new == ["a", "b"]


@pytest.mark.parametrize("rows", [999, 1000, 1001, 2000, 5000, 20_000])
def test_guessing_stops_counting_yet_answers_as_unique_does(rows):
    # Around one distinct value per thousand rows, with NaN, signed zeros and narrow types.
    rng = np.random.default_rng(rows)
    few = max(1, rows // 1000)
    frame = pd.DataFrame({
        "few_ints": rng.integers(0, few + 1, rows),
        "few_floats_nan": np.where(rng.random(rows) < 0.3, np.nan, rng.integers(0, few, rows)),
        "signed_zeros": np.where(rng.random(rows) < 0.5, 0.0, -0.0),
        "halves": rng.integers(0, 2 * few + 1, rows).astype("float16"),
        "int32": rng.integers(0, few + 2, rows).astype("int32"),
        "int16": rng.integers(0, 3, rows).astype("int16"),
        "float32": rng.normal(size=rows).astype("float32"),
        "wide": rng.normal(size=rows),
        "text": rng.choice(["a", "b"], rows),
        "uint8": rng.integers(0, 200, rows).astype("uint8"),
    })
    numeric = {"int16", "int32", "int64", "float16", "float32", "float64"}
    expected = sorted(c for c in frame if len(frame[c].unique()) / rows < 0.001
                      or str(frame[c].dtype) not in numeric)
    cat, cont = guess_cont_cat_col(frame, frame.columns)
    assert sorted(cat) == expected and sorted(cont) == sorted(set(frame) - set(expected))
