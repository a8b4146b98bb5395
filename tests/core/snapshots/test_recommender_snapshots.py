"""Recommender snapshots: made by the project's manager, rebuilt from JSON, and scanned for
accuracy, with the scan stored in the library database."""

import logging

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
import json

from tamrix_helmsy.core.config import load_config
from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.snapshot_stage import SnapshotStatus
from tamrix_helmsy.core.snapshots import RecommenderSnapshot
from tamrix_helmsy.core.snapshots.snapshots import Snapshot


@pytest.fixture
def project(library_session):
    return projects.open("recommender scans")


@pytest.fixture
def dataset():
    """500 users and 20 items with both scores; users below 100 are recommended poorly."""
    rng = np.random.default_rng(7)
    users = np.repeat(np.arange(500), 8)
    items = np.concatenate([rng.choice(20, 8, replace=False) for _ in range(500)])
    engagement = rng.integers(1, 6, len(users)).astype(float)
    recommendation = engagement + rng.normal(0, 0.3, len(users))
    poor = users < 100
    recommendation[poor] = 6.0 - engagement[poor]
    frame = pd.DataFrame({"user_id": users, "item_id": items,
                          "recommendation_score": recommendation,
                          "engagement_score": engagement})
    meta = pd.DataFrame({"item_id": np.arange(20),
                         **{f"f{i}": rng.integers(0, 2, 20) for i in range(6)}})
    return PandasRecommenderDataset.create_from_denormalized(frame, meta)


def stored(library_session):
    library_session.expire_all()
    return library_session.query(ScanRecord).all()


def test_manager_and_records(project, dataset):
    snapshot = project.recommender_snapshots.create(name="r", dataset=dataset)
    assert (snapshot.id, snapshot.pipeline_id, snapshot.run_id) == (None, None, None)
    assert snapshot.status == SnapshotStatus.INITIAL and snapshot.project is project
    other = project.recommender_snapshots.create(name="r", dataset=dataset,
                                                 status=SnapshotStatus.INITIAL)
    assert snapshot.store is not other.store
    assert snapshot != snapshot and hash(snapshot) == hash(other)
    with pytest.raises(TypeError, match="'id'"):
        project.recommender_snapshots.create(name="r", dataset=dataset, id="x")
    record = {"id": "7", "name": "n", "status": "whatever", "pipeline_id": "p", "run_id": "q"}
    rebuilt = RecommenderSnapshot.from_json(record, project)
    assert (rebuilt.dataset, rebuilt.status, rebuilt.run_id) == (None, "whatever", "q")
    assert rebuilt == RecommenderSnapshot.from_json(record, None)
    assert rebuilt != Snapshot(id="7", name="n", dataset=None, model=None, project=None,
                               comparison_dataset=None)
    with pytest.raises(KeyError):
        RecommenderSnapshot.from_json({"id": "7"}, project)


def test_accuracy_scan_stored(project, dataset, library_session, caplog):
    snapshot = project.recommender_snapshots.create(name="r", dataset=dataset)
    with caplog.at_level(logging.INFO):
        segments, issues, aggregates = snapshot.scan_accuracy_metrics(
            metric_thresholds={"precision": (0.9, 1.0), "ndcg": (0.95, 1.0)},
            threshold_interval=(0.0, 1e9))
    assert any("concept_drift, prediction_drift, reconstruction_loss" in r.message
               for r in caplog.records)
    assert list(segments.name) == ["all"]
    assert set(issues.name) == {"precision_below_threshold", "ndcg_below_threshold"}
    assert len(aggregates) == 22
    [record] = stored(library_session)
    assert record.status == ScanStatus.COMPLETED and record.type.name == "RECOMMENDER METRICS"
    assert {m.name for m in record.metrics} >= {"precision", "ndcg", "personalisation", "coverage"}
    assert len(record.metrics) == 11
    assert {i.issue for i in record.issues} == set(issues.name)
    assert record.config is not None


def test_refused_and_failed_scans(project, dataset, library_session):
    snapshot = project.recommender_snapshots.create(name="r", dataset=dataset)
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be "
                                         "ignored.$"):
        snapshot.scan_accuracy_metrics(ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert stored(library_session) == []
    with pytest.raises(TypeError):
        snapshot.scan_accuracy_metrics(metric_filter=["precision"], relevance_threshold="high")
    [record] = stored(library_session)
    assert record.status == ScanStatus.FAILED and record.end_time is not None


def test_configuration_fills_missing_arguments(project, dataset, library_session, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_accuracy_metrics": {
        "issue_storage_limit": 1, "extras": {"metric_filter": ["mae"]}}}))
    load_config(path)
    snapshot = project.recommender_snapshots.create(name="r", dataset=dataset)
    _, issues, _ = snapshot.scan_accuracy_metrics()
    [record] = stored(library_session)
    assert [m.name for m in record.metrics] == ["mae"]
