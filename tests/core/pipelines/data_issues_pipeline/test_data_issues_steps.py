"""The data-issue steps and pipelines: what they report, and the same report from the columns read
whole as from a dataset class whose checks are walked row by row."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.pipelines import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    Pipeline,
)
import tamrix_helmsy.core.pipelines.data_issues_pipeline as dip
from tamrix_helmsy.core.store import Store

AGGREGATES = ["identical_feature_values", "missing_feature", "unrecognized_feature",
              "missing_category", "unrecognized_category", "feature_value_below_minimum",
              "feature_value_above_maximum"]


def build(frame, **roles):
    return SimpleDatasetBuilder.dataset(frame, label="y", name="d", **roles)


@pytest.fixture
def solo_frame():
    rng = np.random.default_rng(5)
    n = 60
    frame = pd.DataFrame({
        "low": rng.normal(size=n),
        "high": rng.normal(size=n) + 1,
        "cat": rng.choice(["a", "b", None], size=n),
        "k": np.arange(n, dtype=float),
        "j": np.arange(n) * 10,
        "y": rng.integers(0, 2, n),
    })
    frame.loc[[4, 9], "k"] = np.nan
    frame.loc[[1, 2], "cat"] = ["a", "b"]
    # Three copies of row 1 and two of row 2, on every feature but the ids.
    for source, target in [(1, 20), (1, 21), (2, 30)]:
        frame.loc[target, ["low", "high", "cat"]] = frame.loc[source, ["low", "high", "cat"]]
    return frame


def walked(dataset):
    """The same dataset under a class that overrides the three checks (delegating to the library's
    own): its rows are then walked one by one."""
    base = type(dataset)

    class Walked(base):
        def check_column_ordering_violations(self, gt_feature, lt_feature, ids=None):
            return super().check_column_ordering_violations(gt_feature, lt_feature, ids)

        def check_missing_ids(self, id_feature, primary_ids=None):
            return super().check_missing_ids(id_feature, primary_ids)

        def check_duplicate_row_violations(self, duplicate_features_subset=None, ids=None):
            return super().check_duplicate_row_violations(duplicate_features_subset, ids)

    dataset.__class__ = Walked
    return dataset


def summary(pipeline):
    issues = [(i.name, i.feature, i.value, i.record) for i in pipeline.get_issues_output()]
    aggregates = [(a.name, a.total_issues_tested, a.issues_found, sorted(a.features, key=str),
                   sorted(a.segments)) for a in pipeline.get_aggregate_issues()]
    return issues, aggregates


@pytest.mark.parametrize("limit", [10000, 3, 0], ids=["all-kept", "few-kept", "none-kept"])
def test_columns_read_whole_report_what_the_walked_checks_report(solo_frame, limit):
    runs = []
    for make in (lambda d: d, walked):
        dataset = make(build(solo_frame, id_col=["k", "j"], cat_col=["cat"]))
        pipeline = IdentifySoloDatasetIssuesPipeline(
            dataset, orderings=[("low", "high"), ("high", "low"), ("low", "high")],
            issue_storage_limit=limit)
        pipeline.run()
        runs.append(summary(pipeline))
    assert runs[0] == runs[1]
    issues, aggregates = runs[0]
    assert len(issues) <= limit
    names = [a[0] for a in aggregates]
    assert names == ["order_violation", "missing_id", "duplicate_record"]
    found = {a[0]: a[2] for a in aggregates}
    assert found["missing_id"] == 2
    assert found["duplicate_record"] == 5
    ordered = (solo_frame["low"] > solo_frame["high"]).sum() + (
        solo_frame["high"] > solo_frame["low"]).sum()
    assert found["order_violation"] == ordered
    tested = {a[0]: a[1] for a in aggregates}
    assert tested == {"order_violation": 60, "missing_id": 120, "duplicate_record": 60}


def test_reported_rows(solo_frame):
    dataset = build(solo_frame, id_col=["k", "j"], cat_col=["cat"])
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("high", "low")])
    pipeline.run()
    issues = pipeline.get_issues_output()
    missing = [i for i in issues if i.name == "missing_id"]
    # Without primary ids given, the other id features make the record, in the dataset's order.
    assert {i.feature for i in missing} == {"k"} and all(i.value is None for i in missing)
    assert all(i.record.startswith("j=") for i in missing)
    duplicates = [i for i in issues if i.name == "duplicate_record"]
    assert all(i.feature is None for i in duplicates)
    # The values in sorted feature order: cat, high, low.
    row = solo_frame.loc[1]
    assert (row["cat"], row["high"], row["low"]) in {i.value for i in duplicates}
    order = [i for i in issues if i.name == "order_violation"]
    assert all(i.feature == "high" and i.value > 0 - 100 for i in order)
    assert all(np.isnan(i.threshold[0]) for i in issues)
    [segment] = pipeline.get_segments()
    assert segment.name == "all" and segment.is_global and segment.number_of_samples == 60
    assert pipeline.store.segment_business_rules == {"all": "all"}


@pytest.mark.parametrize("second, records", [
    (["x", "x", "y", "y", "z", "z"], {"i=1", "i=2", "i=5", "i=6"}),
    # All numbers, and some row in no group: the grouping's counts are floats, and so is the
    # frame's common type in which the ids are read.
    ([7.0, 7.0, 8.0, 8.0, 9.0, 9.0], {"i=1.0", "i=2.0", "i=5.0", "i=6.0"}),
], ids=["text", "numbers"])
def test_missing_values_and_ids_in_duplicates(second, records):
    frame = pd.DataFrame({"a": [1.0, 1.0, np.nan, np.nan, -0.0, 0.0], "b": second,
                          "i": [1, 2, 3, 4, 5, 6], "y": [0, 1, 0, 1, 0, 1]})
    reports = []
    for make in (lambda d: d, walked):
        dataset = make(build(frame, id_col=["i"], cat_col=["b"]))
        pipeline = Pipeline(steps=[dip.TestDataDuplicationIssues(dataset)])
        pipeline.run()
        reports.append(summary(pipeline))
    assert reports[0] == reports[1]
    issues = reports[0][0]
    # Rows with a missing value belong to no group; -0.0 and 0.0 are one value.
    assert {issue[3] for issue in issues} == records


def test_step_construction():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [1.0, 0.0], "k": [1, 2], "j": [3, 4],
                          "y": [0, 1]})
    dataset = build(frame, id_col=["k", "j"])
    step = dip.TestDataOrderingIssues(dataset, [("a", "b"), ("a", "b", "c"), ("b", "a")])
    assert step.orderings == {("a", "b"), ("b", "a")}
    assert list(step.orderings) == [("a", "b"), ("b", "a")]
    assert dip.TestDataOrderingIssues(dataset, None).orderings == set()
    with pytest.raises(IndexError):
        dip.TestDataOrderingIssues(dataset, [("a",)])
    assert dip.TestMissingIDIssues(dataset, primary_ids=["k"]).filter_ids == ["k", "j"]
    assert dip.TestMissingIDIssues(dataset, ["j", "k", "x"], ["k"]).filter_ids == ["j"]
    duplication = dip.TestDataDuplicationIssues(dataset, id_features=["k"])
    assert duplication.duplicate_features_subset == {"a", "b", "j"}


def test_nothing_to_check_gives_an_empty_aggregate_and_no_segment():
    frame = pd.DataFrame({"a": [1.0, 2.0], "y": [0, 1]})
    dataset = build(frame)
    pipeline = Pipeline(steps=[dip.TestDataOrderingIssues(dataset, []),
                               dip.TestMissingIDIssues(dataset),
                               dip.TestDataDuplicationIssues(dataset, [])])
    pipeline.run()
    assert [(a.name, a.total_issues_tested, a.issues_found)
            for a in pipeline.get_aggregate_issues()] == [
        ("order_violation", 0, 0), ("missing_id", 0, 0), ("duplicate_record", 0, 0)]
    assert pipeline.get_segments() == []


def test_an_ordering_naming_no_feature_is_reported_in_the_log(caplog):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [0.0, 3.0], "y": [0, 1]})
    dataset = build(frame)
    pipeline = Pipeline(steps=[dip.TestDataOrderingIssues(dataset, [("a", "zz"), ("a", "y")])])
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert "'zz'" in caplog.text and "'y'" in caplog.text
    [aggregate] = pipeline.get_aggregate_issues()
    assert aggregate.total_issues_tested == 0 and aggregate.issues_found == 0


@pytest.fixture
def pair():
    base = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "cat": ["A", "B", "C", None],
                         "gone": [1.0, 1.0, 2.0, 2.0], "y": [0.5, 1.0, 1.5, 2.0]})
    comparison = pd.DataFrame({"x": [0.0, 2.0, 3.0, 9.0], "cat": ["B", "D", None, "B"],
                               "new": [1.0, 2.0, 3.0, 4.0], "y": [0.5, 1.0, 1.5, 2.0]})
    roles = dict(cat_col=["cat"], cont_col=None)
    return build(base, **roles), build(comparison, **roles)


def test_comparison_step(pair):
    exemplar, comparison = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=(exemplar, comparison))
    pipeline.run()
    [step] = pipeline.steps
    assert isinstance(step, dip.TestDataIssuesStep)
    data_issues = [(d.name, d.feature, d.value) for d in pipeline.get_dataissues_output()]
    assert data_issues == [
        ("Missing feature", None, "gone"), ("Unrecognized feature", None, "new"),
        ("Min value below base", "x", 0.0), ("Max value above base", "x", 9.0),
        ("Missing Value", "cat", "A"), ("Missing Value", "cat", "C"),
        ("Unrecognized Value", "cat", "D"), ("Identical values", "y", "")]
    issues = pipeline.get_issues_output()
    assert [i.name for i in issues][:2] == ["missing_feature", "unrecognized_feature"]
    above = next(i for i in issues if i.name == "feature_value_above_maximum")
    assert above.threshold == (1.0, 4.0)
    aggregates = {a.name: a for a in pipeline.get_aggregate_issues()}
    assert list(aggregates) == AGGREGATES
    assert aggregates["missing_category"].issues_found == 1  # distinct features
    assert aggregates["missing_feature"].total_issues_tested == 4
    assert aggregates["unrecognized_feature"].total_issues_tested == 4
    assert all(np.isnan(a.threshold[0]) for a in aggregates.values())


def test_comparison_with_itself_and_a_limit(pair):
    exemplar, _ = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=[exemplar, exemplar], issue_storage_limit=1)
    pipeline.run()
    assert [d.name for d in pipeline.get_dataissues_output()] == ["Identical values"] * 4
    assert len(pipeline.get_issues_output()) == 1
    assert pipeline.get_aggregate_issues()[0].issues_found == 4


@pytest.mark.parametrize("datasets, error", [
    (None, ValueError), ((), ValueError), ([1], ValueError), ([1, 2, 3], ValueError),
    (5, TypeError)], ids=["none", "empty", "one", "three", "not-iterable"])
def test_comparison_pipeline_needs_a_pair(datasets, error):
    with pytest.raises(error):
        IdentifyDataIssuesPipeline(datasets=datasets)


def test_pipeline_construction(pair):
    exemplar, comparison = pair
    with pytest.raises(ValueError, match="needs a pair of Dataset objects"):
        IdentifyDataIssuesPipeline((exemplar, comparison))  # binds to the parent pipeline
    with pytest.raises(TypeError):
        IdentifyDataIssuesPipeline(datasets=(exemplar, comparison), steps=[])
    store = Store()
    parent = Pipeline(steps=[])
    pipeline = IdentifyDataIssuesPipeline(parent, [exemplar, comparison], store)
    assert pipeline.store is store and pipeline.TYPE == "data"
    assert pipeline.name.startswith("DataPipeline")
    solo = IdentifySoloDatasetIssuesPipeline(exemplar, parent)
    assert solo.store is not parent.store and solo.steps == []
    solo.run()
    built = list(solo.steps)
    solo.run()
    assert solo.steps == built
    assert [type(s).__name__ for s in built] == [
        "TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues"]
