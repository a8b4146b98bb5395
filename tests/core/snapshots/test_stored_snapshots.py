"""A new user's road through the library database: open a project, build a dataset, take a
snapshot, run a scan class on it; the database then holds every record."""

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.db.models import (ChartSubmission, Data, Issue as IssueRecord, Metric,
                                          Model, Project as ProjectRecord, Scan as ScanRecord,
                                          ScanStatus, Snapshot as SnapshotRecord)
from tamrix_helmsy.core.issues import Issue, IssueAggregate
from tamrix_helmsy.core.models import DefaultLogisticRegression
from tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from tamrix_helmsy.core.snapshots.snapshot_scans.scan_results import ScanResult
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


class CountedDataset(SimplePandasDataset):
    """Plain value counts as the column histograms, so the summary can be stored on its own."""

    def histogram(self, feature_name, bins=15):
        counts = self.to_dataframe()[feature_name].value_counts(sort=False)
        return [[str(v) for v in counts.index], [int(c) for c in counts]]


def make_dataset(name="loans"):
    rng = np.random.default_rng(1)

    def split(n):
        x = pd.DataFrame({"age": rng.integers(18, 80, n), "income": rng.normal(size=n)})
        return x, pd.Series(rng.integers(0, 2, n), name="label")

    (xt, yt), (xv, yv), (xs, ys) = split(30), split(20), split(10)
    return CountedDataset(x_train=xt, y_train=yt, x_valid=xv, y_valid=yv, x_test=xs, y_test=ys,
                          feature_names=["age", "income"], continuous_features=["age", "income"],
                          target_name="label", name=name)


class RowCountScan(AbstractSnapshotScan):
    """Reports one issue and two metrics about the snapshot's dataset."""

    @classmethod
    def execute(cls, snapshot, minimum=1):
        rows = len(snapshot.dataset.to_dataframe())
        issue = Issue(name="too few rows", feature="age", segment=None, measure=None,
                      measure_value=float(rows), metric=None, metric_value=float("nan"),
                      threshold=(float(minimum), 1e9), value=rows, record=None,
                      error_overview=None, impact_analysis=None, recommended_actions=None,
                      potential_causes=None)
        return ScanResult(segments=[], issues=[issue],
                          aggregate_issues=[IssueAggregate(name="too few rows")],
                          metrics={"rows": rows, "share": 0.5})

    @classmethod
    def get_scan_type(cls):
        return SnapshotScanType.DATA_ISSUES

    @classmethod
    def get_scan_name(cls):
        return "row_count_scan"

    @classmethod
    def get_description(cls):
        return "Counts rows"

    @classmethod
    def get_scan_parameters(cls):
        return {"minimum": 1}


class BrokenScan(RowCountScan):
    @classmethod
    def execute(cls, snapshot, **kwargs):
        raise RuntimeError("the scan broke")


@pytest.fixture
def project(library_session):
    return projects.open("credit risk")


def test_new_user_road(library_session, project):
    assert project.id is not None
    assert projects.open("credit risk").id == project.id
    dataset = make_dataset()
    snapshot = project.snapshots.create(name="first", dataset=dataset,
                                        model=DefaultLogisticRegression())
    assert snapshot.id is not None

    segments, issues, aggregates = RowCountScan.scan(snapshot, minimum=5)
    assert segments.empty and issues["name"].tolist() == ["too few rows"]
    assert aggregates["name"].tolist() == ["too few rows"]

    db = library_session
    assert [p.name for p in db.query(ProjectRecord)] == ["credit risk"]
    stored = db.query(SnapshotRecord).one()
    assert (stored.id, stored.name, stored.project_id) == (snapshot.id, "first", project.id)
    assert stored.data.name == "loans" and stored.model is not None
    assert db.query(Data).count() == 1 and db.query(Model).count() == 1
    summary = db.query(ChartSubmission).one().summary
    assert list(summary) == ["age", "income", "label"]
    scan = db.query(ScanRecord).one()
    assert scan.snapshot_id == snapshot.id and scan.status == ScanStatus.COMPLETED
    assert scan.end_time is not None
    assert sorted((m.name, m.value) for m in scan.metrics) == [("rows", 60.0), ("share", 0.5)]
    assert db.query(IssueRecord).count() == 1

    # The stored snapshot is found again under its project, and only there.
    assert project.snapshots.get_by_name("first") == snapshot
    assert project.snapshots.get_all() == [snapshot]
    other = projects.open("other")
    assert other.snapshots.get_by_name("first") is None and other.snapshots.get_all() == []


def test_failing_scan_is_reported_and_leaves_no_results(library_session, project):
    snapshot = project.snapshots.create(name="s", dataset=make_dataset(), model=None)
    with pytest.raises(RuntimeError, match="^the scan broke$"):
        BrokenScan.scan(snapshot)
    db = library_session
    scan = db.query(ScanRecord).one()
    assert scan.status == ScanStatus.STARTED and scan.end_time is None
    assert db.query(Metric).count() == 0 and db.query(IssueRecord).count() == 0
    # The next scan on the same session is stored normally.
    RowCountScan.scan(snapshot)
    assert sorted(s.status.value for s in db.query(ScanRecord)) == ["completed", "started"]


def test_renaming_writes_through(library_session, project):
    project.name = "renamed"
    project.selection_criteria = "age > 30"
    record = library_session.query(ProjectRecord).one()
    assert (record.name, record.selection_criteria) == ("renamed", "age > 30")
    assert projects.open("renamed", create_if_missing=False).id == project.id


def test_deleted_project_cannot_be_opened_or_used(library_session, project):
    record = library_session.query(ProjectRecord).one()
    record.deleted = True
    library_session.commit()
    with pytest.raises(FileNotFoundError, match="^Project 'credit risk' was deleted$"):
        projects.open("credit risk")
    with pytest.raises(ValueError, match="was deleted"):
        project.snapshots.create(name="s", dataset=make_dataset(), model=None)
    assert library_session.query(SnapshotRecord).count() == 0


def test_unknown_project_id_is_a_clear_error(library_session):
    stranger = projects.Project("ghost", "no-such-id")
    with pytest.raises(ValueError, match="^Unknown project id 'no-such-id'.$"):
        stranger.snapshots.create(name="s", dataset=make_dataset(), model=None)
    with pytest.raises(ValueError, match="no-such-id"):
        stranger.name = "still a ghost"
    assert library_session.query(SnapshotRecord).count() == 0
