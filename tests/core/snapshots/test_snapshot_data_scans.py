"""The snapshot's data-issue, expectation and data-change scans, read back from the database."""

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.pipelines.ge_pipeline import ArgumentError
from tamrix_helmsy.core.utils import load_sample


@pytest.fixture
def sample():
    return load_sample("credit_sample").drop(columns=["score"])


@pytest.fixture
def project(library_session):
    return projects.open("data scans")


def dataset_of(frame, name, **roles):
    return SimpleDatasetBuilder.dataset(frame, label="approved", prediction="prediction",
                                        name=name, **roles)


def stored(library_session):
    return library_session.query(ScanRecord).all()


def test_two_datasets_compared(project, sample, library_session):
    changed = sample.drop(columns=["purpose"]).assign(extra=1.0)
    changed["income"] = changed["income"] * 2
    changed.loc[changed.index[:5], "region"] = "far north"
    snapshot = project.snapshots.create(name="pair", dataset=dataset_of(sample, "base"),
                                        comparison_dataset=dataset_of(changed, "changed"),
                                        model=None)
    segments, issues, aggregates = snapshot.scan_data_issues(orderings=[("age", "income")])
    found = set(zip(issues["name"], issues["feature"].fillna(""), issues["value"].astype(str)))
    assert {("missing_feature", "", "purpose"), ("unrecognized_feature", "", "extra"),
            ("unrecognized_category", "region", "far north")} <= found
    assert ("feature_value_above_maximum", "income") in {(n, f) for n, f, _ in found}
    assert "order_violation" not in set(issues["name"])  # an option of the one-dataset checks
    assert segments["name"].tolist() == ["all"]
    [record] = stored(library_session)
    assert record.type.name == "DATA ISSUES" and record.status == ScanStatus.COMPLETED
    assert len(record.issues) == len(issues) and len(record.issuesaggregate) == 7
    [scan] = snapshot.get_all_scans()
    assert scan is not None


def test_one_dataset_checked_alone(project, sample, library_session):
    frame = pd.concat([sample, sample.iloc[:4]], ignore_index=True)
    frame["client"] = np.arange(len(frame), dtype=float)
    frame.loc[[10, 20, 30], "client"] = np.nan
    snapshot = project.snapshots.create(
        name="one", dataset=dataset_of(frame, "one", id_col=["client"]), model=None)
    _, issues, aggregates = snapshot.scan_data_issues(
        orderings=[("debt_ratio", "age")], identical_feature_filter=[])
    counts = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert counts == {"order_violation": 0, "missing_id": 3, "duplicate_record": 8}
    assert issues["name"].value_counts().to_dict() == {"duplicate_record": 8, "missing_id": 3}
    [record] = stored(library_session)
    assert record.status == ScanStatus.COMPLETED


def test_refused_and_failed_data_scans(project, sample, library_session):
    snapshot = project.snapshots.create(name="s", dataset=dataset_of(sample, "s"), model=None)
    bare = project.snapshots.get_by_id(snapshot.id)
    bare.comparison_dataset = snapshot.dataset
    with pytest.raises(ValueError, match="^The data scan requires at least a base dataset.$"):
        bare.scan_data_issues()
    with pytest.raises(ArgumentError):
        snapshot.scan_expectations()
    with pytest.raises(ValueError, match="save_expectation_suite"):
        snapshot.scan_expectations(json_suite=[{"save_expectation_suite": {}}])
    assert stored(library_session) == []
    # A check that fails while it runs leaves its scan marked failed.
    with pytest.raises(ValueError, match="is not a valid id feature"):
        _failing_run(snapshot)
    [record] = stored(library_session)
    assert record.status == ScanStatus.FAILED and "not a valid id feature" in record.log


def _failing_run(snapshot):
    from tamrix_helmsy.core.pipelines.data_issues_pipeline import TestDataDuplicationIssues

    original = TestDataDuplicationIssues.__init__

    def with_unknown_id(self, dataset, duplicate_features_subset=None, id_features=None, **kw):
        original(self, dataset, duplicate_features_subset, ["not an id"])

    TestDataDuplicationIssues.__init__ = with_unknown_id
    try:
        snapshot.scan_data_issues()
    finally:
        TestDataDuplicationIssues.__init__ = original


def test_expectations_and_data_changes(project, sample, library_session):
    pytest.importorskip("great_expectations")
    earlier = project.snapshots.create(name="earlier", dataset=dataset_of(sample, "earlier"),
                                       model=None)
    later_frame = sample.copy()
    later_frame.loc[later_frame.index[:300], "income"] = 10_000_000.0
    later = project.snapshots.create(name="later", dataset=dataset_of(later_frame, "later"),
                                     model=None)
    validator = later.get_validator()
    assert later.get_validator() is validator
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=60)
    _, issues, aggregates = later.scan_expectations(validator=validator)
    assert aggregates["issues_found"].tolist() == [int((sample["age"] > 60).sum())]

    _, _, aggregates = later.scan_data_changes(earlier, margin_per_field={"income": 0.0})
    by_feature = {(name, tuple(features)): found for name, features, found in
                  zip(aggregates["name"], aggregates["features"], aggregates["issues_found"])}
    assert by_feature[("expect_column_values_to_be_between", ("income",))] == 300
    assert by_feature[("expect_column_values_to_be_between", ("age",))] == 0
    records = stored(library_session)
    assert [r.type.name for r in records] == ["DATA ISSUES"] * 2
    assert all(r.status == ScanStatus.COMPLETED for r in records)
    assert len(later.get_all_scans()) == 2
