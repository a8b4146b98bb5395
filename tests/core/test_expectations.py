"""The expectations bridge: validators per dataset, JSON suites, suites from profiles, results."""

import gc
import math
import sys
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core import expectations
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.datasets.dataprofile import FeatureDataProfile, FeatureType


def make_dataset():
    frame = pd.DataFrame({"age": [20.0, 30.0, np.nan, 150.0, 40.0], "y": [0, 1, 0, 1, 0]})
    return SimpleDatasetBuilder.dataset(frame, label="y", name="people")


def test_without_the_library_the_validator_is_refused(monkeypatch):
    monkeypatch.setitem(sys.modules, "great_expectations", None)
    for dataset in (make_dataset(), None):
        with pytest.raises(ImportError, match="^Great Expectations module must be installed to "
                                              "use this functionality$"):
            expectations.get_validator(dataset)


@pytest.mark.parametrize("kwargs, expected", [
    ({"column": "a", "min_value": 0, "max_value": 120}, (0, 120)),
    ({}, (math.nan, math.nan)),
    ({"min_value": None}, (None, math.nan)),
    ({"min_value": 1, "max_value": 5, "min_other": 2}, (2, 5)),
], ids=["both", "none", "none-value", "last-wins"])
def test_min_max_threshold(kwargs, expected):
    got = expectations.get_min_max_threshold(kwargs)
    assert [x if not (isinstance(x, float) and math.isnan(x)) else "nan" for x in got] == [
        x if not (isinstance(x, float) and math.isnan(x)) else "nan" for x in expected]


@pytest.mark.parametrize("profile, margin, entries", [
    (FeatureDataProfile("age", FeatureType.Continuous, 90, 0, 120), 0.1, [
        ("expect_column_values_to_be_between",
         {"column": "age", "min_value": 0, "max_value": 120, "mostly": 0.9,
          "row_condition": None, "result_format": "COMPLETE"}),
        ("expect_column_values_to_not_be_null", {"column": "age", "mostly": 0.9})]),
    (FeatureDataProfile("c", FeatureType.Categorical, 10, missing_values_percentage=0.25), 0.1, [
        ("expect_column_unique_value_count_to_be_between",
         {"column": "c", "min_value": 9.0, "max_value": 11.0, "row_condition": None,
          "result_format": "COMPLETE"}),
        ("expect_column_values_to_not_be_null", {"column": "c", "mostly": 0.75})]),
    (FeatureDataProfile("c", FeatureType.Categorical, 0), 0.1, [
        ("expect_column_unique_value_count_to_be_between",
         {"column": "c", "min_value": 0, "max_value": 0, "row_condition": None,
          "result_format": "COMPLETE"}),
        ("expect_column_values_to_not_be_null", {"column": "c", "mostly": 0.9})]),
], ids=["continuous", "categorical", "no-values"])
def test_expectations_from_a_profile(profile, margin, entries):
    got = expectations.expectations_from_data_profile(profile, margin=margin)
    assert [next(iter(e.items())) for e in got] == entries


def fake_run(results):
    validation = SimpleNamespace(results=results)
    return SimpleNamespace(list_validation_results=lambda: [validation] if results else [])


def fake_result(name, kwargs, result, success=False):
    return SimpleNamespace(success=success, result=result,
                           expectation_config=SimpleNamespace(expectation_type=name,
                                                              kwargs=kwargs))


def test_flattened_results():
    run = fake_run([
        fake_result("expect_a", {"column": "x", "min_value": 1, "max_value": 2},
                    {"element_count": 10, "unexpected_count": 3}),
        fake_result("expect_b", {"column_list": ["x", "y"]}, {}),
        fake_result("expect_c", {}, {"element_count": 4}, success=True),
    ])
    records = expectations.get_expectation_results(run)
    assert [tuple(r)[:5] for r in records] == [
        (False, "expect_a", "x", 10, 3), (False, "expect_b", "x, y", None, None),
        (True, "expect_c", None, 4, None)]
    assert records[0].threshold == (1, 2)
    assert expectations.get_expectation_results(fake_run([])) == []


class Recorder:
    def __init__(self):
        self.calls = []

    def expect_column_values_to_not_be_null(self, **kwargs):
        self.calls.append(("not_null", kwargs))

    def expect_column_values_to_be_between(self, **kwargs):
        self.calls.append(("between", kwargs))

    def save_expectation_suite(self, **kwargs):
        self.calls.append(("save", kwargs))

    expect_not_callable = 5


def test_json_suite_applies_each_entry_in_order():
    validator = Recorder()
    expectations.add_json_suite_to_validator(validator, [
        {"expect_column_values_to_not_be_null": "age",
         "expect_column_values_to_be_between": {"column": "age", "max_value": 120}}])
    assert validator.calls == [("not_null", {"column": "age"}),
                               ("between", {"column": "age", "max_value": 120})]


@pytest.mark.parametrize("name", ["save_expectation_suite", "expect_not_callable",
                                  "expect_unknown_thing", "Expect_column", "expect_x.y",
                                  "__class__"])
def test_json_suite_naming_anything_but_an_expectation_is_refused_whole(name):
    validator = Recorder()
    with pytest.raises(ValueError, match=repr(name).replace(".", r"\.")):
        expectations.add_json_suite_to_validator(
            validator, [{"expect_column_values_to_not_be_null": "age"}, {name: {}}])
    assert validator.calls == []


def test_validators_are_kept_per_dataset_while_held():
    pytest.importorskip("great_expectations")
    dataset = make_dataset()
    first = expectations.get_validator(dataset)
    assert first.interactive_evaluation is False
    assert expectations.get_validator(dataset, context=object()) is first
    assert expectations.get_context(dataset) is first.data_context
    other = make_dataset()
    assert expectations.get_validator(other) is not first
    with pytest.raises(TypeError, match="^We can only operate on TAMRIX Pandas datasets$"):
        expectations.get_validator(pd.DataFrame())
    context = first.data_context
    del first
    gc.collect()
    again = expectations.get_validator(dataset)
    assert again.data_context is not context
    # A context shared by two datasets: the source and its asset are registered once.
    request = expectations._get_batch_request(other, again.data_context)
    assert (request.datasource_name, request.data_asset_name) == ("TAMRIX Dataset",) * 2
    assert list(again.data_context.datasources) == ["TAMRIX Dataset"]
    assert again.data_context.datasources["TAMRIX Dataset"].get_asset_names() == {
        "TAMRIX Dataset"}
