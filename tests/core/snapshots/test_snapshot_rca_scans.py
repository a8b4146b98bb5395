"""The snapshot's five root-cause scans, as a new user runs them: planted problems are named by
the segments, issues and aggregates returned and stored; the arguments in use are stored with
the scan; pre-checks refuse before anything is recorded."""

import json

import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from rca_samples import (BIAS, bias_dataset, biased, city_b, concept_drifted, drifted,
                         low_accuracy, names_planted_region, planted, record_constructions,
                         share_in, simple, target_drifted)
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.measures import DRIFT_MEASURES
from tamrix_helmsy.core.pipelines import identify_metric_issues_rca_pipeline as metric_module
from tamrix_helmsy.core.pipelines import identify_rca_drift_pipeline as drift_module
from tamrix_helmsy.core.snapshots.snapshots import Snapshot


@pytest.fixture
def project(library_session):
    return projects.open("root causes")


def snapshot_of(project, dataset, comparison=None, model=None, **fields):
    return project.snapshots.create(name="s", dataset=dataset, model=model,
                                    comparison_dataset=comparison, **fields)


def rules_of(segments, issues):
    by_name = dict(zip(segments["name"], segments["business_rule"]))
    return [by_name[s] for s in issues["segment"]]


def stored_scan(session, snapshot):
    (record,) = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    return record


def check_stored(snapshot, session, kind, method, tables):
    segments, issues, aggregates = tables
    (view,) = snapshot.get_all_scans()
    assert (view.type, view.status) == (kind, ScanStatus.COMPLETED)
    assert (len(view.segments), len(view.issues), len(view.aggregates)) == (
        len(segments), len(issues), len(aggregates))
    return stored_scan(session, snapshot).config.config[method]


def test_accuracy_scan_names_the_weak_segment(project, library_session):
    dataset = simple(low_accuracy(), prediction="p", register=True)
    snapshot = snapshot_of(project, dataset)
    tables = snapshot.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.2, 1.0)},
                                                metric_filter=["accuracy"])
    segments, issues, aggregates = tables
    assert all(isinstance(t, pd.DataFrame) for t in tables)
    assert set(issues["name"]) == {"accuracy_RCA_below_threshold"}
    assert all(names_planted_region(rule) for rule in rules_of(segments, issues))
    assert aggregates["name"].tolist() == ["accuracy_RCA_below_threshold"]
    config = check_stored(snapshot, library_session, "ACCURACY METRICS RCA",
                          "scan_accuracy_metrics_rca", tables)
    assert config["metric_filter"] == ["accuracy"] and config["positive_outcome_class"] == 1


def test_bias_scan_names_the_favoured_segment(project, library_session):
    dataset = bias_dataset(biased(), register=True)
    snapshot = snapshot_of(project, dataset, bias_params=BiasParams(**BIAS))
    tables = snapshot.scan_bias_metrics_rca(thresholds={"demographic_parity": (-0.8, 0.8)},
                                            metric_filter=["demographic_parity"])
    segments, issues, _ = tables
    assert set(issues["name"]) == {"demographic_parity_RCA_above_threshold"}
    assert all(names_planted_region(rule) for rule in rules_of(segments, issues))
    check_stored(snapshot, library_session, "BIAS METRICS RCA", "scan_bias_metrics_rca", tables)


def test_drift_scan_names_the_drifted_city(project, library_session):
    base, comparison = drifted()
    snapshot = snapshot_of(project, simple(base, register=True),
                           simple(comparison, register=True))
    tables = snapshot.scan_drift_metrics_rca(thresholds={"psi": (0.0, 3.0)},
                                             drift_measures=["psi"], features=["income"])
    segments, issues, aggregates = tables
    rules = rules_of(segments, issues)
    assert rules and all(share_in(base, rule, city_b(base)) == 1.0 for rule in rules)
    assert aggregates["name"].tolist() == ["feature_drift_RCA_above_threshold"]
    config = check_stored(snapshot, library_session, "DRIFT METRICS RCA",
                          "scan_drift_metrics_rca", tables)
    assert config["features"] == ["income"] and config["thresholds"] == {"psi": [0.0, 3.0]}


def test_target_drift_scan_names_the_drifted_region(project, library_session):
    base, comparison = target_drifted()
    snapshot = snapshot_of(project, simple(base, register=True),
                           simple(comparison, register=True))
    tables = snapshot.scan_target_drift_metrics_rca(thresholds={"psi": (0.0, 1.0)},
                                                    drift_measures=["psi"])
    segments, issues, _ = tables
    rules = rules_of(segments, issues)
    assert rules and all(share_in(base, rule, planted(base)) > 0.9 for rule in rules)
    assert set(issues["feature"]) == {"y"}
    check_stored(snapshot, library_session, "DRIFT METRICS RCA",
                 "scan_target_drift_metrics_rca", tables)


def test_concept_drift_scan_names_the_turned_city(project, library_session, tmp_path):
    base, comparison = concept_drifted()
    snapshot = snapshot_of(project, simple(base, register=True),
                           simple(comparison, register=True))
    # Arguments left out come from the configuration.
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_concept_drift_metrics_rca": {
        "thresholds": {"jensen_shannon_distance": [0.0, 0.5]}, "features": ["income"],
        "concept_drift_measures": ["jensen_shannon_distance"]}}))
    with tamrix_config(str(path)):
        tables = snapshot.scan_concept_drift_metrics_rca()
    segments, issues, _ = tables
    rules = rules_of(segments, issues)
    assert rules and all(share_in(base, rule, city_b(base)) == 1.0 for rule in rules)
    config = check_stored(snapshot, library_session, "CONCEPT DRIFT METRICS RCA",
                          "scan_concept_drift_metrics_rca", tables)
    assert config["features"] == ["income"]


def test_drift_scans_choose_measures_and_features(project, library_session, monkeypatch):
    seen = record_constructions(monkeypatch, drift_module.IdentifyFeatureDriftIssuesRCA)
    base, comparison = drifted(n=300)
    snapshot = snapshot_of(project, simple(base, register=True),
                           simple(comparison, register=True),
                           significant_features=["age"])
    snapshot.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov", "psi"],
                                    minimum_segment_size=50)
    snapshot.scan_drift_metrics_rca(drift_measures=[], features=["city"], max_depth=1,
                                    minimum_segment_size=50)
    first, second = seen
    assert first["drift_measures"] == [DRIFT_MEASURES[0], DRIFT_MEASURES[2]]
    assert first["features"] == ["age"] and second["features"] == ["city"]
    assert second["drift_measures"] == list(DRIFT_MEASURES) and second["max_depth"] == 1
    assert (first["threshold_lower"], first["threshold_upper"], first["min_segment_size"],
            first["issue_storage_limit"]) == (None, None, 50, 10000)  # each measure's own

    with pytest.raises(ValueError, match="^No appplicable drift measures available.$"):
        snapshot.scan_drift_metrics_rca(drift_measures=["nothing"])
    with pytest.raises(TypeError, match="multiple values for keyword argument 'threshold_lower'"):
        snapshot.scan_drift_metrics_rca(drift_measures=["psi"], threshold_lower=0.1)
    statuses = [s.status for s in sorted(snapshot.get_all_scans(), key=lambda s: s.start_time)]
    assert statuses == [ScanStatus.COMPLETED] * 2 + [ScanStatus.FAILED] * 2


def test_accuracy_scan_builds_the_outcome_labels(project, monkeypatch):
    seen = record_constructions(monkeypatch, metric_module.IdentifyAccuracyMetricIssuesRCA)
    snapshot = snapshot_of(project, simple(low_accuracy(n=300), prediction="p", register=True))
    snapshot.scan_accuracy_metrics_rca(positive_outcome_class=2, negative_outcome_class=3,
                                       rca_search_features=["age"], metric_filter=[])
    (kwargs,) = seen
    params = kwargs["bias_params"]
    assert (params.positive_outcome_label, params.negative_outcome_label, params.protected,
            params.privileged, params.unprivileged) == (2, 3, None, None, None)
    assert kwargs["split_on_features"] == ["age"] and kwargs["model"] is None
    assert (kwargs["ignore_lower_threshold"], kwargs["ignore_upper_threshold"]) == (False, True)


def refusals():
    frame = low_accuracy(n=200)
    return [
        ("scan_accuracy_metrics_rca", dict(dataset=simple(frame)), {}, ValueError,
         "^Unable to scan for accuracy issues on this snapshot as it has no model and the "
         "dataset has no predictions.$"),
        ("scan_bias_metrics_rca", dict(dataset=simple(frame)), {}, ValueError,
         r"^The snapshot \(class <class 'tamrix_helmsy.core.datasets.pandas."
         r"simple_pandas_dataset.SimplePandasDataset'>\) does  not contain an appropriate "
         r"dataset for this scan.$"),
        ("scan_bias_metrics_rca", dict(dataset=bias_dataset(biased(n=200).drop(columns="p"), prediction=None)),
         {}, ValueError, "^Unable to scan for bias issues"),
        ("scan_concept_drift_metrics_rca", dict(dataset=simple(frame)), {}, ValueError,
         "^Unable to run RCA on concept drift scan on a snapshot  that does not have two "
         "datasets$"),
    ]


@pytest.mark.parametrize("method, fields, kwargs, error, message", refusals(),
                         ids=["accuracy-no-predictions", "bias-not-bias", "bias-no-predictions",
                              "concept-one-dataset"])
def test_pre_checks_record_nothing(project, library_session, method, fields, kwargs, error,
                                   message):
    snapshot = snapshot_of(project, **fields)
    with pytest.raises(error, match=message):
        getattr(snapshot, method)(**kwargs)
    assert library_session.query(ScanRecord).count() == 0


def test_concept_drift_refuses_other_back_ends_first(project, library_session, monkeypatch):
    snapshot = snapshot_of(project, simple(low_accuracy(n=200)))
    monkeypatch.setattr(SimplePandasDataset, "data_backend",
                        property(lambda self: DataBackend.SPARK))
    with pytest.raises(NotImplementedError, match="^scan_concept_drift_metrics_rca not "
                                                  "implemented for DataBackend.SPARK backend.$"):
        snapshot.scan_concept_drift_metrics_rca()
    assert library_session.query(ScanRecord).count() == 0


@pytest.mark.parametrize("method", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca",
                                    "scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                    "scan_concept_drift_metrics_rca"])
def test_snapshots_read_back_from_storage_are_refused(project, library_session, method):
    stored = snapshot_of(project, simple(low_accuracy(n=200), prediction="p"))
    rebuilt = project.snapshots.get_by_id(stored.id)
    assert isinstance(rebuilt, Snapshot) and rebuilt.dataset is None
    with pytest.raises(ValueError) as refused:
        getattr(rebuilt, method)()
    assert "dataset" in str(refused.value)
    assert library_session.query(ScanRecord).count() == 0


def test_both_sides_ignored_is_recorded_as_a_failed_scan(project, library_session):
    snapshot = snapshot_of(project, simple(low_accuracy(n=200), prediction="p"))
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        snapshot.scan_accuracy_metrics_rca(ignore_upper_threshold=True,
                                           ignore_lower_threshold=True)
    record = stored_scan(library_session, snapshot)
    assert record.status == ScanStatus.FAILED and "Both thresholds" in record.log
