"""The rule miner's parameter optimiser: run history, regressors, signed model files, candidate
grids and the two-phase recommendation."""

import gc
import json
import logging
import os
import pickle
import re
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
    RulesEngineParamOptimizer)

LOGGER = "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer"
DEFAULT_BOUNDS = {"lam": (25, 75), "mu": (15, 45), "k": (5, 15), "c_r": (0.425, 1.275),
                  "c_a": (0.6, 1.7999999999999998), "max_iters": (1, 20)}
PARAMS = ["lam", "mu", "k", "c_r", "c_a", "max_iters"]


def make_history(rows=40, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "lam": rng.integers(25, 76, rows), "mu": rng.integers(15, 46, rows),
        "k": rng.uniform(5, 15, rows), "c_r": rng.uniform(0.4, 1.3, rows),
        "c_a": rng.uniform(0.6, 1.8, rows), "max_iters": rng.integers(1, 21, rows),
        "num_samples": rng.integers(100, 5000, rows), "num_features": rng.integers(2, 20, rows),
        "note": ["run"] * rows})
    frame["execution_time"] = (frame["max_iters"] * 0.1 + frame["num_samples"] / 2000
                               + frame["num_features"] * 0.05)
    frame["num_expectations"] = (frame["num_features"] // 2).astype(int)
    return frame


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """Both regressors fitted once on the synthetic history, for the tests that only use them."""
    path = tmp_path_factory.mktemp("history") / "history.csv"
    make_history().to_csv(path, index=False)
    optimizer = RulesEngineParamOptimizer(data_path=str(path), model_output_dir=str(path.parent))
    optimizer.fit_all_models()
    return optimizer.rf_time_model, optimizer.rf_expectations_model


@pytest.fixture
def fitted(workdir, trained):
    (workdir / "models").mkdir()
    optimizer = RulesEngineParamOptimizer(data_path=None, model_output_dir="models")
    optimizer.rf_time_model, optimizer.rf_expectations_model = trained
    return optimizer


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_new_user_in_an_empty_folder(workdir, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    optimizer = RulesEngineParamOptimizer()
    temporary = optimizer.temp_model_dir
    assert isinstance(temporary, tempfile.TemporaryDirectory)
    assert optimizer.model_output_dir == temporary.name and os.path.isdir(temporary.name)
    time_path = os.path.join(temporary.name, "random_forest_execution_time_model.pkl")
    expectations_path = os.path.join(temporary.name, "random_forest_num_expectations_model.pkl")
    assert messages(caplog) == [
        ("WARNING", "[WARN] Provided data_path='experiment_results_ES_MpL.csv' not found. "
                    "Starting with empty data."),
        ("INFO", f"[INFO] Time model file {time_path} not found. A new model will be trained."),
        ("INFO", f"[INFO] Expectations model file {expectations_path} not found. A new model "
                 "will be trained.")]
    assert not os.path.exists(workdir / "models_output")
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert optimizer.time_model_results == {} == optimizer.expectations_model_results
    assert optimizer.data.empty and optimizer.time_threshold == 300.0
    assert optimizer.param_bounds == DEFAULT_BOUNDS
    assert optimizer.param_bounds["c_a"][1] < 1.8
    # Every optimiser has its own table.
    RulesEngineParamOptimizer(data_path=None).param_bounds["lam"] = (1, 2)
    assert optimizer.param_bounds == DEFAULT_BOUNDS

    with pytest.raises(RuntimeError) as error:
        optimizer.recommend_parameters(pd.DataFrame())
    assert str(error.value) == ("[ERROR] Regressors not fitted or loaded. Call fit_all_models "
                                "or load_models first.")
    with pytest.raises(ValueError, match=r"^\[ERROR\] No historical data to train time "):
        optimizer.fit_all_models()
    with pytest.raises(FileNotFoundError, match=r"^\[ERROR\] Could not find model PKLs\.$"):
        optimizer.load_models()
    folder = optimizer.model_output_dir
    del optimizer, temporary, error
    gc.collect()
    assert not os.path.exists(folder)


def test_history_is_restricted_and_both_regressors_fit(workdir, caplog):
    make_history().to_csv(workdir / "history.csv", index=False)
    caplog.set_level(logging.INFO, logger=LOGGER)
    optimizer = RulesEngineParamOptimizer(data_path="history.csv", model_output_dir="",
                                          columns_to_drop_time=["max_iters", "absent"])
    assert not hasattr(optimizer, "temp_model_dir")
    assert sorted(optimizer.data.columns) == sorted(PARAMS + ["num_samples", "num_features",
                                                              "execution_time",
                                                              "num_expectations"])
    logged = dict((text.split(" from ")[0], text) for _, text in messages(caplog))
    assert logged["[INFO] Historical data loaded"].endswith(", shape=(40, 11)")
    assert "'note'" not in next(t for _, t in messages(caplog) if "Restricting" in t)

    optimizer.fit_all_models()
    time_table = optimizer.time_model_results["feature_importances"]
    assert list(optimizer.time_model_results) == ["cv_r2_mean", "cv_r2_std", "oob_r2",
                                                  "feature_importances"]
    assert "max_iters" not in set(time_table["Feature"]) and len(time_table) == 7
    assert len(optimizer.expectations_model_results["feature_importances"]) == 8
    assert list(time_table["Importance"]) == sorted(time_table["Importance"], reverse=True)
    assert list(optimizer.rf_time_model.feature_names_in_) == [
        c for c in optimizer.data.columns if c in set(time_table["Feature"])]
    assert optimizer.rf_time_model.n_estimators == 100 and optimizer.rf_time_model.oob_score
    fitted_lines = [t for _, t in messages(caplog) if "Regressor => OOB R^2=" in t]
    assert [t.split(" =>")[0] for t in fitted_lines] == ["[INFO] Time Regressor",
                                                        "[INFO] Expectations Regressor"]
    assert fitted_lines[0].startswith(
        f"[INFO] Time Regressor => OOB R^2={optimizer.time_model_results['oob_r2']:.4f}, CV R^2 "
        f"mean={optimizer.time_model_results['cv_r2_mean']:.4f}")

    model, record = optimizer.rf_time_model, optimizer.time_model_results
    optimizer.fit_time_model()
    assert optimizer.rf_time_model is model and optimizer.time_model_results is record
    assert messages(caplog)[-1] == ("INFO", "[INFO] Time regressor already fitted; skipping "
                                            "re-training.")


@pytest.mark.parametrize("frame, error", [
    (make_history().iloc[:0], "[ERROR] No historical data to train time regressor."),
    (make_history(rows=4), "n_splits=5"),
    (make_history().drop(columns=["execution_time"]), "execution_time"),
], ids=["header-only", "four-rows", "no-target"])
def test_fits_refused_leave_nothing_behind(workdir, frame, error):
    frame.to_csv(workdir / "history.csv", index=False)
    optimizer = RulesEngineParamOptimizer(data_path="history.csv")
    with pytest.raises((ValueError, KeyError), match=re.escape(error)):
        optimizer.fit_time_model()
    assert optimizer.rf_time_model is None and optimizer.time_model_results == {}


def test_saved_models_reload_in_a_fresh_process_with_the_same_answer(fitted, workdir,
                                                                     isolated_user_dirs):
    frame = pd.DataFrame(np.zeros((1000, 12)))
    answer = fitted.recommend_parameters(frame)
    assert list(answer)[:8] == PARAMS + ["num_samples", "num_features"]
    assert list(answer)[8:] == ["_predicted_time", "_predicted_expectations", "frac_rows",
                                "frac_columns"]
    assert type(answer["lam"]) is int and type(answer["mu"]) is int
    fitted.save_models()
    for name in ("random_forest_execution_time_model.pkl",
                 "random_forest_num_expectations_model.pkl"):
        assert (workdir / "models" / (name + ".digest")).is_file()
    key = isolated_user_dirs / "data" / "tamrix_helmsy" / "model_digest.key"
    assert key.stat().st_mode & 0o777 == 0o600

    script = (
        "import json, numpy as np, pandas as pd\n"
        "from tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer "
        "import RulesEngineParamOptimizer\n"
        "o = RulesEngineParamOptimizer(data_path=None, model_output_dir='models')\n"
        "print(json.dumps(o.recommend_parameters(pd.DataFrame(np.zeros((1000, 12))))))\n")
    done = subprocess.run([sys.executable, "-c", script], cwd=workdir, capture_output=True,
                          text=True, env=os.environ.copy(), timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == answer


class Tampered:
    """Unpickling this object writes a marker file: loading it would run code."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def test_model_files_without_a_valid_digest_are_never_unpickled(fitted, workdir, caplog):
    fitted.save_models()
    time_path = os.path.join("models", "random_forest_execution_time_model.pkl")
    marker = workdir / "ran"
    with open(time_path, "wb") as out:
        pickle.dump(Tampered(str(marker)), out)

    caplog.set_level(logging.INFO, logger=LOGGER)
    fresh = RulesEngineParamOptimizer(data_path=None, model_output_dir="models")
    (level, text), = [m for m in messages(caplog) if "time model" in m[1]]
    assert level == "ERROR"
    assert text.startswith(f"[ERROR] Failed to load time model from {time_path}: ")
    assert "digest" in text
    assert fresh.rf_time_model is None and fresh.rf_expectations_model is not None

    before = (fitted.rf_time_model, fitted.rf_expectations_model)
    with pytest.raises(ValueError, match=r"^\[ERROR\] Model file .*execution_time.* digest"):
        fitted.load_models()
    assert (fitted.rf_time_model, fitted.rf_expectations_model) == before
    # A file with no digest at all is refused the same way.
    os.remove(time_path + ".digest")
    with pytest.raises(ValueError, match="digest"):
        fitted.load_models()
    assert not marker.exists()


def test_save_with_one_regressor_and_load_with_one_file(workdir, caplog):
    make_history().to_csv(workdir / "history.csv", index=False)
    (workdir / "models").mkdir()
    optimizer = RulesEngineParamOptimizer(data_path="history.csv", model_output_dir="models")
    optimizer.fit_time_model()
    caplog.set_level(logging.INFO, logger=LOGGER)
    optimizer.save_models()
    assert messages(caplog)[-1] == ("WARNING", "[WARN] No expectations regressor in memory to "
                                               "save.")
    assert sorted(os.listdir("models")) == ["random_forest_execution_time_model.pkl",
                                            "random_forest_execution_time_model.pkl.digest"]
    fresh = RulesEngineParamOptimizer(data_path=None, model_output_dir="models")
    assert fresh.rf_time_model is not None and fresh.rf_expectations_model is None
    fresh.rf_time_model = None
    with pytest.raises(FileNotFoundError):
        fresh.load_models()
    assert fresh.rf_time_model is None


# --- candidate grids ----------------------------------------------------------------------------


@pytest.fixture
def optimizer(workdir):
    return RulesEngineParamOptimizer(data_path=None)


def test_default_grid(optimizer):
    frame = pd.DataFrame(np.zeros((1000, 12)))
    grid = optimizer._build_param_grid(frame, row_fracs=[1.0], col_fracs=[1.0], n_candidates=500)
    assert list(grid.columns) == PARAMS + ["num_samples", "num_features"]
    assert list(grid.index) == list(range(500))
    assert grid["lam"].dtype == np.int64 and grid["max_iters"].dtype == np.float64
    assert grid["lam"].between(25, 75).all() and grid["mu"].between(15, 45).all()
    assert 75 in set(grid["lam"])
    for name in ("k", "c_r", "c_a", "max_iters"):
        low, high = DEFAULT_BOUNDS[name]
        assert ((grid[name] >= low) & (grid[name] < high)).all()
    assert (grid["num_samples"] == 1000.0).all() and (grid["num_features"] == 12.0).all()
    again = optimizer._build_param_grid(frame, row_fracs=[1.0], col_fracs=[1.0], n_candidates=500)
    pd.testing.assert_frame_equal(grid, again)
    optimizer.random_state = 7
    assert not optimizer._build_param_grid(frame, [1.0], [1.0], 500).equals(grid)


def test_grid_blocks_and_pairs(optimizer):
    frame = pd.DataFrame(np.zeros((1000, 12)))
    grid = optimizer._build_param_grid(frame, [1.0, 0.5], [1.0, 0.5], 3)
    assert list(grid.index) == list(range(12))
    assert list(zip(grid["num_samples"], grid["num_features"]))[::3] == [
        (1000.0, 12.0), (1000.0, 6.0), (500.0, 12.0), (500.0, 6.0)]
    assert not grid.iloc[0:3, :6].reset_index(drop=True).equals(
        grid.iloc[3:6, :6].reset_index(drop=True))
    pair = optimizer._build_param_grid_for_pair(data=frame, row_frac=0.5, col_frac=1.0,
                                                n_candidates=20)
    pd.testing.assert_frame_equal(pair, optimizer._build_param_grid(frame, [0.5], [1.0], 20))
    other = optimizer._build_param_grid_for_pair(data=frame, row_frac=0.2, col_frac=0.4,
                                                 n_candidates=20)
    pd.testing.assert_frame_equal(pair[PARAMS], other[PARAMS])
    assert optimizer._build_param_grid(pd.DataFrame(np.zeros((1001, 2))), [0.3], [1.0],
                                       1)["num_samples"][0] == 0.3 * 1001
    assert optimizer._build_param_grid(frame, [1.0], [1.0], 0).shape == (0, 8)


@pytest.mark.parametrize("bounds, check", [
    ({"lam": (0.2, 3.7)}, lambda g: set(g["lam"]) <= {1, 2, 3, 4}),
    ({"c_r": (0.5, 0.5)}, lambda g: (g["c_r"] == 0.5).all()),
    ({"lam": (0, 0)}, ValueError),
    ({}, ValueError),
], ids=["lam-lifted-to-1", "flat-range", "empty-integer-range", "no-bounds"])
def test_grid_bounds(optimizer, bounds, check):
    optimizer.param_bounds = bounds
    frame = pd.DataFrame(np.zeros((10, 2)))
    if check is ValueError:
        with pytest.raises(ValueError):
            optimizer._build_param_grid(frame, [1.0], [1.0], 50)
    else:
        assert check(optimizer._build_param_grid(frame, [1.0], [1.0], 50))


def test_bounds_derived_from_the_history(workdir, caplog):
    pd.DataFrame({"lam": [30, 50, 70], "k": [4.0, None, 9.0], "x": [1, 2, 3]}).to_csv(
        "history.csv", index=False)
    optimizer = RulesEngineParamOptimizer(data_path="history.csv")
    bounds = optimizer.param_bounds
    caplog.set_level(logging.INFO, logger=LOGGER)
    optimizer.derive_param_bounds_from_csv()
    assert optimizer.param_bounds is bounds and bounds == {"lam": (30, 70), "k": (4.0, 9.0)}
    assert list(bounds) == ["lam", "k"]
    assert messages(caplog)[-1][1].startswith("[INFO] Derived param bounds: {'lam': (")
    grid = optimizer._build_param_grid(pd.DataFrame(np.zeros((5, 5))), [1.0], [1.0], 4)
    assert list(grid.columns) == ["lam", "k", "num_samples", "num_features"]


def test_users_numpy_stream_is_left_alone(fitted):
    np.random.seed(11)
    expected = np.random.random(5)
    np.random.seed(11)
    fitted.recommend_parameters(pd.DataFrame(np.zeros((50, 3))))
    fitted._build_param_grid(pd.DataFrame(np.zeros((5, 2))), [1.0], [1.0], 5)
    assert np.array_equal(np.random.random(5), expected)


# --- recommendation with regressors of known answers --------------------------------------------


class Known:
    """A regressor whose prediction is a function of the candidate columns it is given."""

    def __init__(self, predict, names=("lam", "mu", "k", "c_r", "c_a", "max_iters",
                                       "num_samples", "num_features")):
        self.function = predict
        if names is not None:
            self.feature_names_in_ = np.array(names, dtype=object)
        self.seen = []

    def predict(self, frame):
        self.seen.append(list(frame.columns))
        return np.asarray(self.function(frame), dtype=float)


def with_models(optimizer, time, expectations=lambda f: np.full(len(f), 4.0)):
    optimizer.rf_time_model = time if isinstance(time, Known) else Known(time)
    optimizer.rf_expectations_model = Known(expectations)
    return optimizer


def test_phase_a_takes_the_first_of_the_fastest(optimizer, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with_models(optimizer, lambda f: np.where(f.index < 2, 1.0, 2.0))
    frame = pd.DataFrame(np.zeros((30, 4)))
    answer = optimizer.recommend_parameters(frame, n_candidates_phaseA=10)
    first = optimizer._build_param_grid(frame, [1.0], [1.0], 10).iloc[0]
    assert answer["lam"] == first["lam"] and answer["k"] == first["k"]
    assert (answer["frac_rows"], answer["frac_columns"]) == (1.0, 1.0)
    assert answer["_predicted_time"] == 1.0 and answer["_predicted_expectations"] == 4.0
    assert [t for _, t in messages(caplog)] == [
        "[PHASE A] => row=1.0, col=1.0 => generating combos.",
        "[INFO] Pareto => returning 10 combos (unfiltered).",
        "[PHASE A] => Found a param set <3 => returning."]


def test_phase_b_scales_the_frame_down(optimizer, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    # Time follows the rows only: every column fraction of the smallest row fraction ties.
    with_models(optimizer, lambda f: f["num_samples"] / 7 * 5)
    answer = optimizer.recommend_parameters(pd.DataFrame(np.zeros((7, 3))),
                                            n_candidates_phaseA=5, total_candidates_phaseB=50)
    assert (answer["frac_rows"], answer["frac_columns"]) == (0.1, 1.0)
    assert answer["num_samples"] == pytest.approx(0.7) and answer["num_features"] == 3.0
    assert [(lvl, t) for lvl, t in messages(caplog)][2:5] == [
        ("WARNING", "[PHASE A] => no combos <3 => going to Phase B: virtual second-order"),
        ("INFO", "[PHASE B] => Generating up to 50 combos total (1 combos per fraction pair)."),
        ("INFO", "[PHASE B] => built param grid with shape=(100, 8) for fraction-based "
                 "approach.")]
    assert messages(caplog)[-1] == ("INFO", "[PHASE B] => Found fraction-based solution <3 => "
                                            "returning.")


def test_nothing_under_the_bound_gives_an_empty_answer(optimizer, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    optimizer.time_threshold = 12.5
    with_models(optimizer, lambda f: np.full(len(f), 3.0))
    assert optimizer.recommend_parameters(pd.DataFrame(np.zeros((1000, 12)))) == {}
    assert [t for _, t in messages(caplog)] == [
        "[PHASE A] => row=1.0, col=1.0 => generating combos.",
        "[INFO] Pareto => returning 500 combos (unfiltered).",
        "[PHASE A] => no combos <3 => going to Phase B: virtual second-order",
        "[PHASE B] => Generating up to 2000 combos total (20 combos per fraction pair).",
        "[PHASE B] => built param grid with shape=(2000, 8) for fraction-based approach.",
        "[INFO] Pareto => returning 2000 combos (unfiltered).",
        "[PHASE B] => no combos <12.5 => returning empty."]
    with pytest.raises(ValueError, match=r"^\[ERROR\] Provided data is empty"):
        optimizer.recommend_parameters(pd.DataFrame(index=range(3)))


def test_scoring_aligns_the_grid_to_each_regressor(optimizer):
    timed = Known(lambda f: np.zeros(len(f)), names=("num_samples", "extra", "lam"))
    with_models(optimizer, timed)
    # A regressor without recorded names is given the features of its importance table.
    optimizer.rf_expectations_model = Known(lambda f: f["mu"], names=None)
    optimizer.expectations_model_results = {
        "feature_importances": pd.DataFrame({"Feature": ["mu", "k"], "Importance": [0.6, 0.4]})}
    grid = optimizer._build_param_grid(pd.DataFrame(np.zeros((4, 4))), [1.0], [1.0], 3)
    scored, copy = optimizer._pareto_optimization(grid)
    assert timed.seen == [["num_samples", "extra", "lam"]]
    assert optimizer.rf_expectations_model.seen == [["mu", "k"]]
    assert list(scored["_predicted_expectations"]) == list(grid["mu"].astype(float))
    pd.testing.assert_frame_equal(scored, copy)
    assert scored is not copy and "_predicted_time" not in grid
