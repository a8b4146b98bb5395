import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.utils as utils


def test_package_data_folders():
    core = Path(utils.__file__).parent
    assert utils._get_sample_data_path() == core / "sample_data"
    assert utils._get_sample_data_path("db/migrations") == core / "db" / "migrations"
    assert (core / "db" / "migrations" / "0001_initial.sql").is_file()


def test_the_shipped_sample_table():
    frame = utils.load_sample("credit_sample")
    assert 2000 <= len(frame) <= 5000
    assert {"education", "income", "gender", "approved", "prediction"} <= set(frame.columns)
    assert set(frame["approved"]) == {0, 1} and set(frame["prediction"]) == {0, 1}
    assert frame.equals(utils.load_sample("credit_sample.csv"))


def test_pickle_wins_over_csv_and_missing_names_fail(tmp_path, monkeypatch):
    pd.DataFrame({"a": [1]}).to_csv(tmp_path / "both.csv", index=False)
    (tmp_path / "both.pkl").write_bytes(pickle.dumps({"from": "pickle"}))
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": tmp_path)
    assert utils.load_sample("both") == {"from": "pickle"}
    with pytest.raises(FileNotFoundError, match="nothing"):
        utils.load_sample("nothing")


def test_object_files_round_trip(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    utils.save_obj({"k": [1, 2]}, "model", "out/")
    assert utils.load_obj("model", Path("out")) == {"k": [1, 2]}
    utils.save_obj(1, "model", "out")
    assert (tmp_path / "outmodel.pkl").exists()
    with pytest.raises(TypeError):
        utils.save_obj(1, "model", Path("out"))
    with pytest.raises(TypeError):
        utils.load_obj("model", "out")


# Correlations, column kinds, splits and biased groups --------------------------------------


@pytest.mark.parametrize(
    "x, y, safe",
    [
        ([1, 1, 1], [1, 2, 3], 0.0),
        ([1, 2, 3], [5, 5, 5], 0.0),
        ([], [], 0.0),
        ([1.0, np.nan, 3.0], [1, 2, 3], 0.0),
        ([1, 2, 3], [3, 2, 1], -1.0),
        ([1, 2, 3, 4], [1, 3, 2, 4], 0.8),
    ],
    ids=["constant-x", "constant-y", "empty", "nan", "reversed", "partial"],
)
def test_guarded_correlation_coefficients(x, y, safe):
    assert utils.safecorrcoef(x, y) == pytest.approx(safe)
    assert utils.abscorrcoef(x, y) == pytest.approx(abs(safe))


def test_column_kinds_and_splits_are_the_dataset_utilities_own():
    import tamrix_helmsy.core.datasets.utils as dataset_utils

    frame = pd.DataFrame({"a": np.arange(3000) % 2, "b": np.linspace(0, 1, 3000), "c": ["x"] * 3000})
    cat, cont = utils.guess_cont_cat_col(frame, frame.columns)
    assert (sorted(cat), list(cont)) == (["a", "c"], ["b"])
    assert [sorted(p) for p in dataset_utils.guess_cont_cat_col(frame, frame.columns)] == \
        [sorted(cat), list(cont)]
    assert utils.split_dataset(range(100), (0.6, 0.2, 0.2), 4) == \
        dataset_utils.split_dataset(range(100), (0.6, 0.2, 0.2), 4)
    assert utils.split_dataset.__module__ == "tamrix_helmsy.core.utils"


@pytest.mark.parametrize(
    "table, cutoff, flagged",
    [
        ({"a": 30, "b": np.nan, "c": 50, "d": -5, "e": 10}, 0.5, ["c", "a"]),
        ({"a": 5, "b": -1}, 1.0, ["a"]),
        ({"a": 5, "b": 4, "c": 3, "d": 2}, 0.4, ["a"]),
        ({"a": 5, "b": 4}, 0.1, []),
        ({"a": 1, "b": 2, "c": 2, "d": 2}, 0.75, ["b", "c", "d"]),
        ({"a": 5, "b": 4}, -0.9, []),
    ],
    ids=["example", "positive-only", "share", "size-zero", "ties-keep-order", "negative-share"],
)
def test_flag_biased_groups(table, cutoff, flagged):
    assert utils.flag_biased_groups(table, cutoff) == flagged


def test_data_libraries_load_on_first_use():
    code = ("import sys, tamrix_helmsy.core.utils as u; assert 'sklearn' not in sys.modules; "
            "assert u.np is sys.modules['numpy'] and u.pd is u.pandas; "
            "from sklearn.model_selection import train_test_split as t; "
            "assert u.train_test_split is t")
    subprocess.run([sys.executable, "-c", code], check=True)
