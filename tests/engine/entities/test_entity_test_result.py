"""Test results: dictionary and strict JSON forms, issue-summary preparation and summaries."""

import datetime
import json
import uuid

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.rca_config import RCAConfig
from tamrix_helmsy.engine.entities.results import EntityTestResult
from tamrix_helmsy.engine.entities.test_config import EntityTest

RUN = uuid.UUID("0123abcd-0000-4000-8000-00000000000f")
STARTED = datetime.datetime(2024, 2, 3, 4, 5, 6, 789, tzinfo=datetime.timezone.utc)


def no_constants(name):
    raise AssertionError(f"non-standard JSON token {name}")


def strict(text):
    return json.loads(text, parse_constant=no_constants)


def make_test(**parameters):
    return EntityTest.model_validate({
        "name": "z_score", "category": "univariate", "parameters": parameters,
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "description": "outliers", "feature_type": ["numerical"], "version": "1.0.0",
        "active": True})


def tables():
    segments = pd.DataFrame({"name": ["s"], "mask": [pd.Series([True, False])], "size": [2]})
    issues = pd.DataFrame({"feature": ["a", None, "a"], "value": [1.5, np.nan, np.inf],
                           "threshold": [3.0, 3.0, 3.0]})
    summary = pd.DataFrame({"name": ["z score outlier"], "metric": [np.mean],
                            "measure": [None], "features": [["a", "b"]]})
    return segments, issues, summary


def result(**fields):
    return EntityTestResult(RUN, "z_score", {"dataset": 7, "threshold": float("nan")}, STARTED,
                            **fields)


def test_a_result_with_tables_and_nan_parameters_gives_strict_json():
    rca = RCAConfig.model_validate({
        "tests": {"nodes": {"A": ["z_score"]}, "config": {"A": {"z_score": {"t": float("inf")}}}},
        "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}})
    r = result(result=tables(), test_finished=STARTED, test_ran=True, project="p", rca_config=rca,
               test=make_test(dataset=7))
    text = r.to_json()
    data = strict(text)
    assert list(data) == ["run_id", "test_name", "test_params", "test_started", "test_finished",
                          "test_ran", "result", "pipeline", "project", "rca_config"]
    assert data["run_id"] == str(RUN) and data["test_started"] == "03022024040506"
    assert data["test_params"] == {"dataset": 7, "threshold": None}
    assert data["result"] == {
        "segments": [{"name": "s", "size": 2}],
        "issues": [{"feature": "a", "value": 1.5, "threshold": 3.0},
                   {"feature": None, "value": None, "threshold": 3.0},
                   {"feature": "a", "value": None, "threshold": 3.0}],
        "issue_summary": [{"name": "z score outlier", "metric": "mean", "measure": None,
                           "features": ["a", "b"]}],
    }
    assert data["rca_config"]["tests"]["config"] == {"A": {"z_score": {"t": None}}}
    assert data["rca_config"]["rca"]["graph"][0][:2] == ["A", "T"]
    assert r.to_json() == text
    assert "test" not in data and text.isascii()


def test_the_dictionary_form_keeps_the_records_own_objects():
    rca = RCAConfig.model_validate({"tests": {"nodes": {"A": ["t"]}, "config": {}},
                                    "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}})
    r = result(result=tables(), rca_config=rca)
    data = r.to_dict()
    assert data["rca_config"] is rca and data["test_finished"] == ""
    assert data["result"]["issue_summary"][0]["metric"] == "mean"
    assert "mask" not in data["result"]["segments"][0]
    assert np.isnan(data["result"]["issues"][1]["value"])
    data["test_params"]["extra"] = 1
    assert r.test_params["extra"] == 1


def test_a_result_without_tables():
    r = result()
    assert r.to_dict()["result"] is None and strict(r.to_json())["result"] is None
    assert (r.number_of_issues(), r.get_results_features()) == (0, set())
    assert r.get_test_results_summary() == {}
    r.test = make_test(dataset=7)
    assert r.get_test_results_summary()["results_summary"] == "No compatible results found"


def test_absent_members_give_empty_mappings():
    segments, issues, summary = tables()
    data = strict(result(result=(None, issues.iloc[:0], summary)).to_json())["result"]
    assert data["segments"] == {} and data["issues"] == []
    assert result(result=(None, "no table", None)).to_dict()["result"] == {
        "segments": {}, "issues": {}, "issue_summary": {}}


def test_a_segments_table_without_mask_fails():
    segments, issues, summary = tables()
    with pytest.raises(KeyError):
        result(result=(segments.drop(columns="mask"), issues, summary)).to_dict()


def test_format_issue_summary_names_each_column_independently():
    segments, issues, summary = tables()
    summary["measure"] = [np.std]
    r = result(result=(segments, issues, summary))
    r.format_issue_summary()
    r.format_issue_summary()
    assert list(summary["metric"]) == ["mean"] and list(summary["measure"]) == ["std"]
    mixed = pd.DataFrame({"metric": [np.mean, np.max], "measure": [np.std, None]})
    result(result=(None, None, mixed)).format_issue_summary()
    assert list(mixed["metric"]) == ["mean", "max"] and mixed["measure"][0] is np.std


def test_summaries():
    segments, issues, summary = tables()
    r = result(result=(segments, issues, summary.set_index(pd.Index([9]))),
               test=make_test(dataset=7, model=0))
    assert r.number_of_issues() == 3
    assert r.get_results_features() == {"a"}
    got = r.get_test_results_summary({"a"}, True)
    assert got == {
        "test_name": "z_score", "description": "outliers", "dataset_object_id": "7",
        "comparison_dataset_object_id": None, "model_object_id": "0",
        "results_summary": {"issue": "z score outlier", "features": (["a", "b"],),
                            "measure": (None,), "value": 1.5, "thresholds": 3.0},
        "terminal_features_set": {"a"}, "features_grouped": True,
    }
    r.result = (None, None, summary)
    assert list(r.get_test_results_summary()["results_summary"]) == ["issue", "features", "measure"]
    # an issues table that measures against no threshold gives what it has
    r.result = (None, issues.drop(columns="threshold"), summary)
    assert list(r.get_test_results_summary()["results_summary"]) == [
        "issue", "features", "measure", "value"]
    r.result = (None, issues.drop(columns="feature"), None)
    assert r.get_results_features() == set()
    assert r.get_test_results_summary()["results_summary"] == "No compatible results found"


def test_equality_and_hash():
    params = {"dataset": 7}
    a = EntityTestResult(RUN, "z_score", params, STARTED)
    b = EntityTestResult(RUN, "other", params, STARTED)
    assert hash(a) == hash(b) == hash(RUN.int) and a != b
    assert a == EntityTestResult(RUN, "z_score", {"dataset": 7}, STARTED)
    assert repr(a).startswith("EntityTestResult(run_id=UUID(")
