"""The expectation pipeline on its four roads."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.pipelines.ge_pipeline import ArgumentError, GEPipeline, GEStep


@pytest.fixture
def dataset():
    frame = pd.DataFrame({"age": [20.0, 30.0, np.nan, 150.0, 40.0, 50.0, 60.0, 70.0, 80.0, 90.0],
                          "y": [0, 1] * 5})
    return SimpleDatasetBuilder.dataset(frame, label="y", name="people")


def fake_results(*results):
    validation = SimpleNamespace(results=[
        SimpleNamespace(success=success, result=result,
                        expectation_config=SimpleNamespace(expectation_type=name, kwargs=kwargs))
        for name, kwargs, result, success in results])
    return SimpleNamespace(list_validation_results=lambda: [validation])


@pytest.mark.parametrize("sources", [
    {}, {"context": object()}, {"suite_name": "s"}, {"json_suite": []}, {"validator": ""},
], ids=["none", "context-only", "suite-only", "empty-suite", "empty-text"])
def test_no_source_is_an_argument_error(dataset, sources):
    with pytest.raises(ArgumentError, match="^Scan requires either a validator, context and "
                                            "suite name, checkpoint results or json suite$"):
        GEPipeline(dataset, **sources)
    assert not issubclass(ArgumentError, (ValueError, TypeError))


def test_results_road_counts_and_issues(dataset, caplog):
    results = fake_results(
        ("expect_between", {"column": "age", "min_value": 0, "max_value": 100},
         {"element_count": 10, "unexpected_count": 3}, False),
        ("expect_between", {"column": "age", "min_value": 5, "max_value": 9},
         {"element_count": 10, "unexpected_count": 2}, False),
        ("expect_rows", {"value": 5}, {}, False),
        ("expect_cols", {"column_list": ["age", "y"]}, {}, True),
    )
    pipeline = GEPipeline(dataset, results=results, validator=object(), json_suite=[{"expect_x": 1}])
    pipeline.issue_storage_limit = 4
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" not in caplog.text
    aggregates = [(a.name, a.features, a.total_issues_tested, a.issues_found, a.threshold)
                  for a in pipeline.get_aggregate_issues()]
    assert aggregates[0] == ("expect_between", {"age"}, 12, 5, (0, 100))
    # A failed table-level expectation is one issue, tested and found.
    assert aggregates[1][:4] == ("expect_rows", {None}, 1, 1)
    assert aggregates[2][:4] == ("expect_cols", {"age, y"}, 0, 0)
    issues = pipeline.get_issues_output()
    assert len(issues) == 4  # the limit; the aggregates count all
    assert [i.threshold for i in issues[:4]] == [(0, 100)] * 3 + [(5, 9)]
    [segment] = pipeline.get_segments()
    assert segment.name == "all" and segment.number_of_samples == 0


ge = pytest.importorskip  # the roads below run the library itself


def checkpoints(context):
    return list(context.list_checkpoints())


def test_json_suite_road(dataset):
    ge("great_expectations")
    from tamrix_helmsy.core.expectations import get_validator

    pipeline = GEPipeline(dataset, json_suite=[
        {"expect_column_values_to_be_between": {"column": "age", "max_value": 100}},
        {"expect_column_values_to_not_be_null": "age"}])
    pipeline.run()
    found = {a.name: (a.total_issues_tested, a.issues_found)
             for a in pipeline.get_aggregate_issues()}
    assert found == {"expect_column_values_to_be_between": (10, 1),
                     "expect_column_values_to_not_be_null": (10, 1)}
    validator = pipeline.steps[0].validator
    assert validator is get_validator(dataset)
    assert checkpoints(validator.data_context) == []


def test_validator_and_context_roads(dataset):
    ge("great_expectations")
    from tamrix_helmsy.core.expectations import get_validator

    validator = get_validator(dataset)
    validator.expect_column_values_to_not_be_null(column="age")
    pipeline = GEPipeline(dataset, validator=validator, context=object())
    pipeline.run()
    assert [a.issues_found for a in pipeline.get_aggregate_issues()] == [1]
    context = validator.data_context
    assert checkpoints(context) == []
    # The suite stored in the context runs against the dataset's frame there.
    by_context = GEPipeline(dataset, context=context, suite_name="tamrix-expectations")
    by_context.run()
    assert [a.issues_found for a in by_context.get_aggregate_issues()] == [1]


def test_a_failed_run_leaves_no_checkpoint(dataset):
    ge("great_expectations")
    from tamrix_helmsy.core.expectations import get_validator

    validator = get_validator(dataset)
    context = validator.data_context
    pipeline = GEPipeline(dataset, context=context, suite_name="no such suite")
    with pytest.raises(Exception):
        pipeline.run()
    assert checkpoints(context) == []


def test_a_suite_naming_other_methods_is_refused_at_once(dataset):
    with pytest.raises(ValueError, match="save_expectation_suite"):
        GEStep(dataset=dataset, validator=None, context=None, suite_name=None, results=None,
               json_suite=[{"save_expectation_suite": {}}])
