"""Embeddings snapshots: in-memory records, identity by id, the manager's pipeline ids, and the
drift scan as a new user runs it from a project."""
import json
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from tamrix_helmsy.core.config import PipelineDetails, tamrix_config, tamrix_pipeline_details
from tamrix_helmsy.core.datasets.pandas import PandasEmbeddingsDataset
from tamrix_helmsy.core.pipelines.embeddings_pipelines import (
    identify_embeddings_drift_issues_pipeline as pipelines,
)
from tamrix_helmsy.core.projects import Project
from tamrix_helmsy.core.snapshot_stage import SnapshotStatus
from tamrix_helmsy.core.snapshots.embeddings_snapshots import (EmbeddingsSnapshot,
                                                               EmbeddingsSnapshotManager)
from tamrix_helmsy.core.store import Store

NO_COMPARISON = ("^This snapshot needs a comparison dataset in order to be able to run a drift "
                 "metrics scan.$")
THRESHOLDS = {"encoding_drift": (0.0, 0.1), "hypercube_iou": (0.5, 1.0)}


def frame(shift=0.0, rows=200, dims=16, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(shift, 1.0, (rows, dims)), columns=[f"e{k}" for k in range(dims)])
    df.insert(0, "item_id", [f"item-{i}" for i in range(rows)])
    return df


def record(**fields):
    base = {"id": "k1", "name": "n", "status": "done", "pipeline_id": "p", "run_id": "r"}
    base.update(fields)
    return base


def test_identity_store_and_from_json():
    manager = EmbeddingsSnapshotManager("project")
    data = PandasEmbeddingsDataset(frame())
    a, b = (manager.create(name="s", dataset=data) for _ in range(2))
    assert a != a and a != b and hash(a) == hash(b) == hash(None)
    assert a.store is b.store and a.status is SnapshotStatus.INITIAL and a.project == "project"
    own = EmbeddingsSnapshot("p", None, "s", data, None, None, None, store=Store())
    assert own.store is not a.store
    one = EmbeddingsSnapshot.from_json(record(), "p1")
    assert one == EmbeddingsSnapshot.from_json(record(name="other"), "p2")
    assert hash(one) == hash("k1") and one.status == "done" and one.dataset is None
    assert one != EmbeddingsSnapshot.from_json(record(id="k2"), "p1")
    with pytest.raises(ValueError, match=NO_COMPARISON):
        one.scan_drift_metrics(ignore_lower_threshold=True, ignore_upper_threshold=True)
    with pytest.raises(KeyError):
        EmbeddingsSnapshot.from_json({"id": "k"}, "p")
    with pytest.raises(TypeError):
        manager.create(name="s", dataset=data, id="x")


def test_create_takes_the_pipeline_ids():
    manager = EmbeddingsSnapshotManager(None)
    data = PandasEmbeddingsDataset(frame())
    assert (manager.create(name="s", dataset=data).pipeline_id) is None
    with tamrix_pipeline_details("nightly", "run-7"):
        inside = manager.create(name="s", dataset=data)
        given = manager.create(name="s", dataset=data,
                               pipeline_details=PipelineDetails("mine", "run-1"))
    assert (inside.pipeline_id, inside.run_id) == ("nightly", "run-7")
    assert (given.pipeline_id, given.run_id) == ("mine", "run-1")


def test_scan_arguments_come_from_the_configuration(monkeypatch, tmp_path):
    built = []
    real = pipelines.EmbeddingsDriftScanPipeline

    def spy(**kwargs):
        built.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(pipelines, "EmbeddingsDriftScanPipeline", spy)
    data = PandasEmbeddingsDataset(frame())
    snapshot = EmbeddingsSnapshotManager(None).create(name="s", dataset=data,
                                                      comparison_dataset=data)
    snapshot.scan_drift_metrics()
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_drift_metrics": {
        "metric_filter": ["hypercube_iou"], "extras": {"metric_thresholds": THRESHOLDS}}}))
    with tamrix_config(path):
        segments, issues, aggregates = snapshot.scan_drift_metrics(issue_storage_limit=3)
    assert built[0] == {"dataset": data, "comparison_dataset": data,
                        "issue_storage_limit": 10000, "ignore_lower_threshold": False,
                        "ignore_upper_threshold": True, "metric_filter": None}
    assert built[1]["metric_filter"] == ["hypercube_iou"] and built[1]["issue_storage_limit"] == 3
    assert built[1]["metric_thresholds"] == {k: list(v) for k, v in THRESHOLDS.items()}
    assert list(segments["name"]) == ["all"] and issues.empty
    with pytest.raises(TypeError, match="dataset"):
        snapshot.scan_drift_metrics(dataset=None)
    with pytest.raises(ValueError, match="^Both the upper and lower"):
        snapshot.scan_drift_metrics(ignore_lower_threshold=True, ignore_upper_threshold=True)


def test_a_new_user_scans_shifted_embeddings(library_session):
    tables = sqlalchemy.inspect(library_session.get_bind()).get_table_names()

    def rows():
        return {t: library_session.execute(sqlalchemy.text(f'SELECT COUNT(*) FROM "{t}"')).scalar()
                for t in tables}

    project = Project("embeddings")
    before = rows()
    base = PandasEmbeddingsDataset(frame(), "base")
    results = {}
    for label, comparison in [("shifted", frame(0.8, seed=1)), ("copy", frame())]:
        snapshot = project.embeddings_snapshots.create(
            name=label, dataset=base, comparison_dataset=PandasEmbeddingsDataset(comparison))
        results[label] = snapshot.scan_drift_metrics(metric_thresholds=THRESHOLDS,
                                                     ignore_upper_threshold=False)
    segments, issues, aggregates = results["shifted"]
    assert sorted(issues["name"]) == ["encoding_drift_above_threshold",
                                      "hypercube_iou_below_threshold"]
    assert len(aggregates) == 4 and list(segments["name"]) == ["all"]
    assert results["copy"][1].empty
    assert rows() == before  # nothing announced, nothing stored


def test_the_readme_example(library_session):
    readme = pathlib.Path(__file__).parents[3] / "README.md"
    code = re.search(r"## Embeddings.*?```python\n(.*?)```", readme.read_text(), re.S).group(1)
    namespace = {}
    exec(code.replace("print(", "(lambda *_: None)("), namespace)
    assert list(namespace["issues"]["name"]) == ["encoding_drift_above_threshold",
                                                 "hypercube_iou_below_threshold"]
