"""Time-series snapshots: in-memory records, identity by id, the manager's pipeline ids, and the
profile scan as a new user runs it from a project."""

import json
import logging

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from tamrix_helmsy.core.config import PipelineDetails, load_config, tamrix_pipeline_details
from tamrix_helmsy.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from tamrix_helmsy.core.pipelines import identify_timeseries_pipeline as pipelines
from tamrix_helmsy.core.projects import Project
from tamrix_helmsy.core.snapshot_stage import SnapshotStatus
from tamrix_helmsy.core.snapshots.snapshots import Snapshot
from tamrix_helmsy.core.snapshots.timeseries_snapshot import (TimeseriesSnapshot,
                                                               TimeseriesSnapshotManager)

pytestmark = pytest.mark.filterwarnings("ignore::Warning")

HOURS = pd.date_range("2024-01-01", periods=24 * 14, freq="h")
RNG = np.random.default_rng(7)
SERIES = pd.Series(50 + 10 * np.sin(2 * np.pi * np.arange(len(HOURS)) / 24)
                   + RNG.normal(0, 1, len(HOURS)), index=HOURS, name="load")
PREDICTIONS = SERIES + RNG.normal(0, 2, len(HOURS))


def record(**fields):
    base = {"id": "k1", "name": "n", "status": "done", "pipeline_id": "p", "run_id": "r"}
    base.update(fields)
    return base


def test_identity_store_and_from_json():
    manager = TimeseriesSnapshotManager("project")
    data = PandasTimeSeriesDataset(SERIES, "load")
    a, b = (manager.create(name="s", dataset=data) for _ in range(2))
    assert a != b and a != a and hash(a) == hash(b) == hash(None)
    assert a.store is not b.store and a.status is SnapshotStatus.INITIAL and a.project == "project"
    one = TimeseriesSnapshot.from_json(record(), "p1")
    other = TimeseriesSnapshot.from_json(record(name="other"), "p2")
    assert one == other and one.status == "done" and one.dataset is None
    tabular = Snapshot.from_json(record(stage="pre", significant_features=""), "p1")
    assert one != tabular
    with pytest.raises(KeyError):
        TimeseriesSnapshot.from_json({"id": "k"}, "p")
    with pytest.raises(TypeError):
        manager.create("s", data)


def test_create_takes_the_pipeline_ids():
    manager = TimeseriesSnapshotManager(None)
    data = PandasTimeSeriesDataset(SERIES, "load")
    plain = manager.create(name="s", dataset=data)
    assert (plain.pipeline_id, plain.run_id) == (None, None)
    with tamrix_pipeline_details("nightly", "run-7"):
        inside = manager.create(name="s", dataset=data)
        given = manager.create(name="s", dataset=data,
                               pipeline_details=PipelineDetails("mine", "run-1"))
    assert (inside.pipeline_id, inside.run_id) == ("nightly", "run-7")
    assert (given.pipeline_id, given.run_id) == ("mine", "run-1")


def test_scan_arguments_come_from_the_configuration(monkeypatch, tmp_path):
    built = []
    real = pipelines.TimeseriesPipeline

    def spy(**kwargs):
        built.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(pipelines, "TimeseriesPipeline", spy)
    snapshot = TimeseriesSnapshotManager(None).create(
        name="s", dataset=PandasTimeSeriesDataset(SERIES, "load"))
    snapshot.scan_timeseries_metrics(metric_filter=[])
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_timeseries_metrics": {
        "metric_filter": ["regularity_statistical_distribution_profile"],
        "issue_storage_limit": 5}}))
    load_config(path)
    segments, issues, aggregates = snapshot.scan_timeseries_metrics(issue_storage_limit=3, nlags=4)
    assert built[0] == {"dataset": snapshot.dataset, "comparison_dataset": None,
                        "issue_storage_limit": 10000, "metric_filter": [],
                        "threshold_lookup": None}
    assert built[1]["metric_filter"] == ["regularity_statistical_distribution_profile"]
    assert built[1]["issue_storage_limit"] == 3 and built[1]["nlags"] == 4
    assert list(segments["name"]) == ["all"] and issues.empty and aggregates.empty
    with pytest.raises(TypeError, match="dataset"):
        snapshot.scan_timeseries_metrics(dataset=None)


def test_a_new_user_scans_an_hourly_series(library_session, caplog):
    tables = sqlalchemy.inspect(library_session.get_bind()).get_table_names()

    def rows():
        return {t: library_session.execute(sqlalchemy.text(f'SELECT COUNT(*) FROM "{t}"')).scalar()
                for t in tables}

    project = Project("energy")
    before = rows()
    dataset = PandasTimeSeriesDataset(SERIES, "load", predictions=PREDICTIONS)
    snapshot = project.timeseries_snapshots.create(name="hourly", dataset=dataset)
    with caplog.at_level(logging.INFO):
        segments, issues, aggregates = snapshot.scan_timeseries_metrics(period=24)
    found = set(issues["name"])
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold",
            "num_of_acf_peaks_above_threshold"} <= found
    assert not any(name.startswith(("ks_", "t_pvalue", "wMAPE_t")) for name in found)
    assert any("Left out" in r.getMessage() and "anomalies_statistical_drift_profile"
               in r.getMessage() for r in caplog.records)
    assert set(aggregates["name"]) >= found and list(segments["name"]) == ["all"]

    shifted = PandasTimeSeriesDataset(SERIES + 20, "load later", predictions=PREDICTIONS + 20)
    compared = project.timeseries_snapshots.create(name="drift", dataset=dataset,
                                                   comparison_dataset=shifted)
    _, drift_issues, _ = compared.scan_timeseries_metrics(period=24)
    assert {"ks_pvalue_below_threshold", "t_pvalue_below_threshold"} <= set(drift_issues["name"])
    assert rows() == before


def test_short_and_empty_series_do_not_end_the_scan(caplog):
    short = pd.Series([1.0, 2.0, 1.5, 3.0], index=HOURS[:4])
    manager = TimeseriesSnapshotManager(None)
    _, issues, _ = manager.create(
        name="short", dataset=PandasTimeSeriesDataset(short, "short", predictions=short * 2)
    ).scan_timeseries_metrics()
    assert any(r.getMessage().startswith("Error in residual diagnostics: ")
               for r in caplog.records)
    empty = pd.Series([], index=pd.DatetimeIndex([]), dtype=float)
    segments, _, _ = manager.create(
        name="empty", dataset=PandasTimeSeriesDataset(empty, "empty", predictions=empty)
    ).scan_timeseries_metrics()
    assert list(segments["name"]) == ["all"]
