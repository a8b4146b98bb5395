"""The snapshot's fingerprint scan: the other snapshot's data is the reference, the relation and
the failed checks are reported, stored and read back; refused calls leave no scan behind."""

import json

import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.db.events import Events
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.pipelines.fingerprint import fingerprint as fp
from tamrix_helmsy.core.utils import load_sample


@pytest.fixture
def credit(library_session):
    return load_sample("credit_sample").drop(columns=["score"])


@pytest.fixture
def make_snapshot(library_session):
    project = projects.open("fingerprints")

    def make(frame, name):
        dataset = SimpleDatasetBuilder.dataset(frame, label="approved", prediction="prediction",
                                               name=name)
        return project.snapshots.create(name=name, dataset=dataset, model=None)

    return make


def aggregated(frame):
    return frame.groupby(["region", "education"], as_index=False).agg(
        {"age": "mean", "income": "sum", "approved": "max", "prediction": "max"})


@pytest.mark.parametrize("other, relation, issues", [
    (lambda f: f.copy(), "replica", 0),
    (lambda f: f.sample(600, random_state=3), "sample", 3),
    (lambda f: f[["age", "income", "region", "approved", "prediction"]], "part", 0),
    (aggregated, "pivot", 30),
], ids=["replica", "sample", "column-subset", "aggregated"])
def test_relations_of_snapshots(credit, make_snapshot, library_session, other, relation, issues):
    base = make_snapshot(credit, "base")
    compared = make_snapshot(other(credit), "compared")
    segments, found, aggregates = compared.scan_fingerprints(base)
    assert segments["name"].tolist() == ["all"]
    assert len(found) == issues
    assert issues == 0 or set(found["name"]) == {relation}
    assert set(aggregates["name"]) == {relation}
    (stored,) = library_session.query(ScanRecord).all()
    assert (stored.type.name, stored.status, stored.snapshot_id) == (
        "DATA ISSUES", ScanStatus.COMPLETED, compared.id)
    (view,) = compared.get_all_scans()
    assert len(view.issues) == issues and view.type == "DATA ISSUES"
    assert stored.config.config["scan_fingerprints"]["margin"] == 0.99


def test_the_other_snapshot_is_the_reference(credit, make_snapshot):
    base = make_snapshot(credit, "base")
    richer = credit.assign(income=credit["income"] * 1.5)
    compared = make_snapshot(richer, "richer")
    _, issues, _ = compared.scan_fingerprints(base, metrics=["mean"])
    (issue,) = issues.itertuples()
    # The value reported is the reference's, the other snapshot's.
    assert (issue.feature, issue.metric, issue.metric_value) == (
        "income", "mean", credit["income"].mean())


def test_arguments_reach_the_pipeline(credit, make_snapshot, monkeypatch, tmp_path):
    seen = []
    original = fp.FingerprintPipeline.__init__

    def spy(self, **kwargs):
        seen.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(fp.FingerprintPipeline, "__init__", spy)
    base = make_snapshot(credit, "base")
    base.scan_fingerprints(base)
    assert (seen[-1]["margin"], seen[-1]["margin_per_field"], seen[-1]["grouping"],
            seen[-1]["metrics"]) == (0.99, {}, None, None)
    assert seen[-1]["df1"].equals(base.dataset.to_dataframe())
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_fingerprints": {"margin": 0.9}}))
    with tamrix_config(path):
        base.scan_fingerprints(base)
        assert seen[-1]["margin"] == 0.9
        base.scan_fingerprints(base, margin=0.95, grouping="region")
        assert (seen[-1]["margin"], seen[-1]["grouping"]) == (0.95, "region")


class OtherFrame(pd.DataFrame):
    pass


def test_refused_calls_leave_no_scan(credit, make_snapshot, library_session, raised):
    base = make_snapshot(credit, "base")
    reread = base.project.snapshots.get_by_id(base.id)
    with pytest.raises(ValueError, match="needs a dataset on both snapshots, and the other "
                                         "snapshot has none"):
        base.scan_fingerprints(reread)
    with pytest.raises(ValueError, match="and the base snapshot has none"):
        reread.scan_fingerprints(base)
    other = make_snapshot(credit, "other")
    other.dataset.to_dataframe = lambda: OtherFrame(credit)
    with pytest.raises(ValueError, match="^Unable convert other snapshot dataset into a pandas "
                                         "dataframe.$"):
        base.scan_fingerprints(other)
    with pytest.raises(ValueError, match="^Unable convert other snapshot dataset"):
        other.scan_fingerprints(other)
    with pytest.raises(ValueError, match="^Unable convert base snapshot dataset into a pandas "
                                         "dataframe.$"):
        other.scan_fingerprints(base)
    assert [e for e, _ in raised if e is Events.SCAN_STARTED] == []
    assert library_session.query(ScanRecord).count() == 0


def test_grouped_scan_of_mixed_columns(make_snapshot, library_session):
    frame = pd.DataFrame({
        "when": pd.date_range("2021-01-01", periods=60).strftime("%Y-%m-%d"),
        "group": ["a", "b", "c"] * 20,
        "amount": [float(i % 7) if i % 11 else None for i in range(60)],
        "approved": [i % 2 for i in range(60)],
        "prediction": [i % 3 % 2 for i in range(60)],
    })
    base = make_snapshot(frame, "base")
    later = frame.assign(amount=frame["amount"] * 2)
    compared = make_snapshot(later, "later")
    _, issues, aggregates = compared.scan_fingerprints(base, grouping="group")
    assert set(issues["feature"]) == {"amount"} and set(issues["name"]) == {"replica"}
    keys = list(zip(aggregates["features"].map(sorted).map(tuple), aggregates["metric"]))
    assert len(keys) == len(set(keys))
    (stored,) = library_session.query(ScanRecord).all()
    assert stored.status == ScanStatus.COMPLETED and len(stored.issues) == len(issues)
