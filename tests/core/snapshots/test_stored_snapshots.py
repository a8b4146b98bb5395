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
    # Read back as failed, with an end time: never taken for a scan still running.
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None
    assert scan.log == "RuntimeError: the scan broke"
    assert db.query(Metric).count() == 0 and db.query(IssueRecord).count() == 0
    # The next scan on the same session is stored normally.
    RowCountScan.scan(snapshot)
    assert sorted(s.status.value for s in db.query(ScanRecord)) == ["completed", "failed"]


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


def odd_frame(kind):
    rng = np.random.default_rng(3)
    n = 120
    label = rng.integers(0, 2, n)
    prediction = np.where(rng.random(n) < 0.8, label, 1 - label)
    if kind == "integer-labels":
        frame = pd.DataFrame(rng.normal(size=(n, 2)))
        frame[2], frame[3] = label, prediction
        return frame, 2, 3
    if kind == "tuple-labels":
        columns = pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")])
        frame = pd.DataFrame(rng.normal(size=(n, 2)), columns=columns)
        frame[("t", "label")], frame[("t", "pred")] = label, prediction
        return frame, ("t", "label"), ("t", "pred")
    extremes = {"near-one": np.r_[np.ones(n - 2), 1 + 2e-16, 1 + 4.4e-16],
                "huge": np.r_[rng.normal(size=n - 2), -1.7e308, 1.7e308],
                "subnormal": np.r_[np.zeros(n - 1), 5e-324],
                "label": label, "pred": prediction}
    return pd.DataFrame(extremes), "label", "pred"


@pytest.mark.parametrize("kind", ["integer-labels", "tuple-labels", "extreme-floats"])
def test_ordinary_frames_snapshot_and_scan(library_session, project, kind, caplog):
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder

    frame, label, prediction = odd_frame(kind)
    dataset = SimpleDatasetBuilder.dataset(frame, label=label, prediction=prediction, name=kind)
    snapshot = project.snapshots.create(name=kind, dataset=dataset, model=None)
    missing = snapshot.scan_missing_data(threshold=0.5)
    accuracy = snapshot.scan_accuracy_metrics()
    assert missing[0]["name"].tolist() == accuracy[0]["name"].tolist() == ["all"]
    assert label in missing[1]["feature"].tolist()
    db = library_session
    assert [s.status for s in db.query(ScanRecord)] == [ScanStatus.COMPLETED] * 2
    # Every column is in the stored summary under the text of its label, or named in a warning.
    summary = db.query(ChartSubmission).one().summary
    skipped = {r.args[0] for r in caplog.records if r.msg.startswith("No summary histogram")}
    names = [str(c) for c in frame.columns]
    assert sorted(set(summary) | {str(c) for c in skipped}) == sorted(names)
    assert kind == "extreme-floats" or not skipped
    assert {i.feature for i in db.query(IssueRecord)} >= {str(label)}


NAN = float("nan")


@pytest.mark.parametrize("method, kwargs, error, message", [
    ("scan_missing_data", {"threshold": NAN}, ValueError,
     "^The missing data threshold must be a number between 0 and 1, got nan\\.$"),
    ("scan_missing_data", {"threshold": 1.5}, ValueError, "between 0 and 1, got 1.5"),
    ("scan_missing_data", {"features": "age"}, TypeError,
     "^features must be a list of column names, got str 'age'\\.$"),
    ("scan_missing_data", {"features": ["agee"]}, KeyError, "Unknown column\\(s\\) in features"),
    ("scan_accuracy_metrics", {"thresholds": {"accuracy": (NAN, NAN)}}, ValueError,
     "^The threshold of metric 'accuracy' must be a \\(lower, upper\\) pair of numbers that "
     "are not NaN, got \\(nan, nan\\)\\.$"),
    ("scan_accuracy_metrics", {"thresholds": {"accuracy": (0.9, 0.5)}}, ValueError,
     "lower bound above its upper bound, got \\(0.9, 0.5\\)"),
    ("scan_accuracy_metrics", {"metric_filter": ["acuracy"]}, ValueError, "Unknown metric"),
], ids=["nan-threshold", "threshold-above-one", "features-text", "unknown-feature",
        "nan-pair", "inverted-pair", "unknown-metric"])
def test_refused_scan_calls_leave_no_scan_record(library_session, project, method, kwargs, error,
                                                 message):
    snapshot = project.snapshots.create(name="s", dataset=make_dataset(),
                                        model=DefaultLogisticRegression())
    with pytest.raises(error, match=message):
        getattr(snapshot, method)(**kwargs)
    assert library_session.query(ScanRecord).count() == 0


def test_a_bare_estimator_is_refused_as_a_snapshot_model(library_session, project):
    from sklearn.linear_model import LogisticRegression

    with pytest.raises(TypeError, match=r"got LogisticRegression: wrap a fitted estimator as "
                                        r"Model\(model_fitted=estimator\)"):
        project.snapshots.create(name="s", dataset=make_dataset(), model=LogisticRegression())
    assert library_session.query(SnapshotRecord).count() == 0
