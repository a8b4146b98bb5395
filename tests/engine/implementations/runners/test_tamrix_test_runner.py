"""The context-aware test runner over hand-built scan results: the built-in road, the scan and
expectation roads through library snapshots, the datasets made from captured states, and the
tail (test log, telemetry, root-cause configuration)."""

import copy

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.test_config import EntityTest
from tamrix_helmsy.engine.implementations.db import SQLiteStorageTestLogs
from tamrix_helmsy.engine.implementations.rca import TamrixRCARecommender
from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult

Runner = TamrixV1ContextAwareRunner


@pytest.fixture(autouse=True)
def databases(fresh_engine_session, fresh_library_session):
    yield


def config(name, category, parameters, alias=None, metadata=None):
    named = {"alias": alias} if alias else {}
    return EntityTest(name=name, category=category, parameters=parameters,
                      number_of_datasets_required=1, number_of_models_required=0,
                      description="d", feature_type=[], version="1.0.0", active=True,
                      metadata=metadata or {}, **named)


def scan_of(*states):
    result = CodeScannerResult()
    for state in states:
        result.add_result(state)
    return result


def projects():
    from tamrix_helmsy.core import projects as library

    return sorted(p.name for p in library.get_all_projects())


OUTLIER_FRAME = pd.DataFrame({"v": [1.0] * 19 + [50.0], "t": ["a"] * 20})


# --- built-in road ----------------------------------------------------------------------------


def test_builtin_test_on_a_captured_frame_with_the_whole_tail(make_state, telemetry):
    state = make_state(OUTLIER_FRAME)
    test = config("z_score", "univariate", {"dataset": state.object_id, "threshold": 3.0})
    before = copy.deepcopy(test)
    runner = Runner(scan_of(state), TamrixRCARecommender(), telemetry)
    log = SQLiteStorageTestLogs()
    result = runner.run(test, logs_storage=log)

    assert result.test_ran and result.test_name == "z_score" and result.test is test
    assert result.test_params is test.parameters and test == before
    assert result.test_started.tzinfo is not None and result.test_finished >= result.test_started
    assert result.result[0] is None and result.result[1].iloc[0]["value"] == [50.0]
    assert result.project is None and result.pipeline is None
    assert telemetry.events == [("test", "z_score")]
    assert result.rca_config is not None
    assert result.rca_config.tests.config["outliers"]["z_score"]["threshold"] == 3.0
    (row,) = log.get(test_name="z_score")
    assert row.run_id == result.run_id.bytes and row.result["segments"] is None
    assert row.result["issue_summary"][0]["issues_found"] == 1


def test_a_run_without_log_recommender_or_telemetry(make_state):
    state = make_state(OUTLIER_FRAME)
    result = Runner(scan_of(state)).run(
        config("z_score", "univariate", {"dataset": state.object_id}))
    assert result.rca_config is None and result.test_ran


def test_builtin_road_errors(make_state):
    state = make_state(OUTLIER_FRAME)
    runner = Runner(scan_of(state))
    with pytest.raises(KeyError, match="no_such_test"):
        runner.run(config("no_such_test", "univariate", {"dataset": state.object_id}))
    with pytest.raises(KeyError, match="missing test parameter 'dataset'"):
        runner.run(config("z_score", "univariate", {"threshold": 2.0}))


@pytest.mark.parametrize("rule", ["v.__class__ == 1", "@x > 1", "__import__('os') == 1"],
                         ids=["attribute", "at-name", "call"])
def test_hostile_rules_never_reach_the_query(make_state, rule, monkeypatch, telemetry):
    state = make_state(OUTLIER_FRAME)
    queried = []
    monkeypatch.setattr(pd.DataFrame, "query", lambda *a, **k: queried.append(a))
    log = SQLiteStorageTestLogs()
    with pytest.raises(ValueError, match="plain condition"):
        Runner(scan_of(state), telemetry=telemetry).run(
            config("pandas_logic_test", "data_patterns",
                   {"dataset": state.object_id, "rule_logic": rule}), logs_storage=log)
    assert queried == [] and telemetry.events == [] and log.get() == []


def test_a_data_pattern_rule_runs(make_state):
    state = make_state(OUTLIER_FRAME)
    result = Runner(scan_of(state)).run(config(
        "pandas_logic_test", "data_patterns", {"dataset": state.object_id,
                                               "rule_logic": "not (t == 'a') or (v < 10)"}))
    assert result.number_of_issues() == 1


# --- scan road ----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["get_validator", "__class__", "dataset", "scan_everything"])
def test_names_outside_the_scan_methods_are_refused_before_anything_runs(make_state, name):
    state = make_state(OUTLIER_FRAME)
    test = config(name, "general", {"dataset": state.object_id}, alias="shown")
    with pytest.raises(ValueError) as error:
        Runner(scan_of(state)).run(test)
    assert str(error.value) == 'Unable to find appropriate test for "shown"'
    assert projects() == []


def test_a_scan_method_that_lands_later_says_so(make_state, monkeypatch):
    from tamrix_helmsy.core.snapshots.snapshots import Snapshot

    monkeypatch.delattr(Snapshot, "scan_missing_data")
    state = make_state(OUTLIER_FRAME)
    with pytest.raises(NotImplementedError, match="not available yet"):
        Runner(scan_of(state)).run(
            config("scan_missing_data", "general", {"dataset": state.object_id}))


def test_scan_road_through_a_project_named_after_the_alias(make_state, telemetry):
    frame = pd.DataFrame({"a": [1.0, np.nan, np.nan, np.nan], "b": [1, 2, 3, 4],
                          "target": [0, 1, 0, 1]})
    state = make_state(frame)
    test = config("scan_missing_data", "general",
                  {"dataset": state.object_id, "threshold": 0.5, "label": "target"},
                  alias="missing")
    log = SQLiteStorageTestLogs()
    result = Runner(scan_of(state), TamrixRCARecommender(), telemetry).run(test, 3, log)
    assert result.test_ran and result.number_of_issues() == 1
    assert result.get_results_features() == {"a"}
    assert projects() == ["missing"]
    assert telemetry.events == [("test", "missing")]
    # The pool knows the test by its name, the result carries the alias.
    assert result.rca_config is None
    (row,) = log.get(test_name="missing")
    assert row.result["issues"][0]["feature"] == "a"
    assert test.parameters["label"] == "target"


@pytest.mark.parametrize("name, parameters, feature", [
    ("scan_outliers", {"threshold": 3.0}, "v"),
    ("scan_sparsity", {"threshold": 0.01}, None),
    ("scan_duplicate_rows", {}, None),
], ids=["outliers", "sparsity", "duplicates"])
def test_the_data_quality_scans_are_reached_by_the_scan_road(make_state, name, parameters,
                                                              feature):
    state = make_state(OUTLIER_FRAME.assign(v=OUTLIER_FRAME["v"] - 1.0))
    result = Runner(scan_of(state)).run(
        config(name, "general", {"dataset": state.object_id, **parameters}))
    assert result.test_ran and result.number_of_issues() == 1
    if feature:
        assert result.get_results_features() == {feature}


def test_model_data_fills_the_datasets_of_a_drift_scan(make_state, monkeypatch):
    from sklearn.linear_model import LogisticRegression
    from tamrix_helmsy.core.snapshots.snapshots import Snapshot

    train = pd.DataFrame({"x": np.arange(40.0)})
    valid = pd.DataFrame({"x": np.arange(40.0) + 5})
    labels = pd.DataFrame({"y": np.arange(40) % 2})
    model_value = LogisticRegression().fit(train, labels["y"])
    states = [make_state(v, names=[n]) for v, n in
              [(train, "xt"), (labels, "yt"), (valid, "xv"), (labels.copy(), "yv")]]
    model = make_state(model_value, kind="model", names=["m"], training_dataset=states[0],
                       training_labels=states[1], validation_dataset=[states[2]],
                       validation_labels=[states[3]])
    seen = {}

    def scan_drift_metrics(self, **kwargs):
        seen.update(dataset=self.dataset, comparison=self.comparison_dataset, kwargs=kwargs)
        return pd.DataFrame(), pd.DataFrame(), pd.DataFrame()

    monkeypatch.setattr(Snapshot, "scan_drift_metrics", scan_drift_metrics)
    Runner(scan_of(model, *states)).run(
        config("scan_drift_metrics", "model", {"model": model.object_id, "features": ["x"]}))
    assert seen["kwargs"] == {"features": ["x"]}
    assert seen["dataset"].features_validation["x"].tolist() == train["x"].tolist()
    assert seen["comparison"].features_validation["x"].tolist() == valid["x"].tolist()
    assert seen["dataset"].target_name == "y"


def test_a_recommended_drift_test_flags_drift_by_each_measures_direction(make_state):
    """The packaged drift test sets no thresholds: a distance is tested on its upper side, the
    KS p-value on its lower side."""
    from sklearn.linear_model import LogisticRegression

    r = np.random.default_rng(4)
    train = pd.DataFrame({"x": r.normal(size=400), "same": r.normal(size=400)})
    valid = pd.DataFrame({"x": r.normal(size=400) + 3.0, "same": r.normal(size=400)})
    labels = pd.DataFrame({"y": np.arange(400) % 2})
    model_value = LogisticRegression().fit(train, labels["y"])
    states = [make_state(v, names=[n]) for v, n in
              [(train, "xt"), (labels, "yt"), (valid, "xv"), (labels.copy(), "yv")]]
    model = make_state(model_value, kind="model", names=["m"], training_dataset=states[0],
                       training_labels=states[1], validation_dataset=[states[2]],
                       validation_labels=[states[3]])
    result = Runner(scan_of(model, *states)).run(
        config("scan_drift_metrics", "model", {"model": model.object_id}))
    issues = result.result[1]
    found = set(zip(issues["feature"], issues["measure"].map(lambda m: m.__name__),
                    issues["name"]))
    assert {("x", "jensen_shannon", "feature_drift_above_threshold"),
            ("x", "kolmogorov_smirnov", "feature_drift_below_threshold")} <= found
    assert "same" not in set(issues["feature"])


def test_a_failing_model_is_wrapped(make_state):
    model = make_state(kind="model", names=["m"])  # no validation data: the builder refuses
    with pytest.raises(Exception) as error:
        Runner(scan_of(model)).run(
            config("scan_accuracy_metrics", "model", {"model": model.object_id}))
    first, cause = error.value.args[0]
    assert str(first) == "Failed to parse model to tamrix 1.x format"
    assert isinstance(cause, Exception)


# --- datasets from captured states -----------------------------------------------------------


def test_column_filter(make_state):
    state = make_state(pd.DataFrame({"a": [1], "b": [2], "c": [3]}))
    keep = Runner._get_filtered_dataframe_or_series(
        parameters_metadata={"dataset": {"features": ["b", "a", "z"]}}, adataframe_state=state,
        parameter_name="dataset")
    assert list(keep.columns) == ["a", "b"]
    kept = Runner._get_filtered_dataframe_or_series(
        parameters_metadata={"dataset": {"features": ("b",)}}, adataframe_state=state,
        parameter_name="dataset")
    assert list(kept.columns) == ["a", "b", "c"]


def test_datasets_from_captured_states(make_state):
    features = make_state(pd.DataFrame({"a": np.arange(20.0), "target": np.arange(20) % 2}))
    labels = make_state(pd.DataFrame({"y": np.arange(20) % 2, "w": np.arange(20)}), names=["y"])
    scan = scan_of(features, labels)
    one = Runner._construct_v1_dataset(
        code_scan_results=scan, dataset_features_name="dataset", dataset_label_name="dataset_label",
        parameters={"dataset": features.object_id, "label": "target"}, parameters_metadata=None)
    assert one.target_name == "target"
    pair = Runner._construct_v1_dataset(
        code_scan_results=scan, dataset_features_name="comparison_dataset",
        dataset_label_name="comparison_dataset_label",
        parameters={"comparison_dataset": features.object_id,
                    "comparison_dataset_label": labels.object_id, "label": "ignored"},
        parameters_metadata={"dataset_label": {"features": ["y"]},
                             "comparison_dataset_label": {"features": ["w"]}})
    assert pair.target_name == "y" and list(pair.feature_names) == ["a", "target"]
    assert Runner._construct_v1_dataset(
        code_scan_results=scan, dataset_features_name="dataset", dataset_label_name="dataset_label",
        parameters={"dataset": 12345}, parameters_metadata=None) is None


@pytest.mark.parametrize("label, message, cause", [
    (5, "Failed to parse dataset to tamrix 1.x format", TypeError),
    ("missing_column", "Dataset issue with the raw dataset", Exception),
], ids=["integer-label", "unknown-label"])
def test_dataset_failures_are_wrapped(make_state, label, message, cause):
    state = make_state(pd.DataFrame({"a": [1.0, 2.0, 3.0]}))
    with pytest.raises(Exception) as error:
        Runner._construct_v1_dataset(
            code_scan_results=scan_of(state), dataset_features_name="dataset",
            dataset_label_name="dataset_label",
            parameters={"dataset": state.object_id, "label": label}, parameters_metadata=None)
    first, caught = error.value.args[0]
    assert str(first) == message and isinstance(caught, cause)
    if label == 5:
        assert str(caught) == "Dataset label (name) has unknown type '<class 'int'>'"


# --- expectation road -------------------------------------------------------------------------


def test_expectation_road(make_state, telemetry):
    pytest.importorskip("great_expectations")
    state = make_state(pd.DataFrame({"a": [1.0, None, 3.0], "b": [1, 2, 3]}))
    runner = Runner(scan_of(state), telemetry=telemetry)
    result = runner.run(config("null check", "great_expectations",
                               {"dataset": state.object_id, "column": "a"},
                               alias="expect_column_values_to_not_be_null"))
    assert result.test_ran and len(result.result) == 3
    # Only public expectation methods of the validator can be named.
    skipped = runner.run(config("save", "great_expectations", {"dataset": state.object_id},
                                alias="save_expectation_suite"))
    assert skipped.test_ran is False and skipped.result is None
    assert [e[1] for e in telemetry.events] == ["expect_column_values_to_not_be_null",
                                                "save_expectation_suite"]
