import pickle
from pathlib import Path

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
