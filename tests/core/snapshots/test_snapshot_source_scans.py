"""The snapshot's bias-sources and leakage scans, end to end and read back from the database."""

import json

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import tamrix_config
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.models.model import Model

PARAMS = BiasParams("gender", 1, 0, 1, 0)


def planted_frame(n=6000, seed=0):
    """A bias frame whose rows far out on a and b form a cluster where the label of most
    unprivileged positives is hidden from the model's one informative feature."""
    rng = np.random.default_rng(seed)
    cluster = rng.random(n) < 0.15
    a = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    b = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    gender = rng.integers(0, 2, n)
    label = rng.integers(0, 2, n)
    hint = label + rng.normal(0, 0.3, n)
    hint[cluster & (gender == 0) & (label == 1) & (rng.random(n) < 0.8)] = -1
    return pd.DataFrame({"a": a, "b": b, "colour": rng.integers(0, 3, n), "hint": hint,
                         "gender": gender, "label": label}), cluster


def bias_dataset(frame, name="planted"):
    return BiasDatasetBuilder.dataset(frame.drop(columns="label"), frame[["label"]],
                                      label="label", bias_params=PARAMS, name=name,
                                      register_creation=False)


@pytest.fixture
def project(library_session):
    return projects.open("bias sources")


def snapshot_of(project, dataset, name="s"):
    model = Model(model_architecture=LogisticRegression(max_iter=500))
    return project.snapshots.create(name=name, dataset=dataset, model=model,
                                    bias_params=PARAMS)


def test_bias_sources_name_the_planted_cluster_and_are_stored(project, library_session,
                                                             tmp_path):
    frame, _ = planted_frame()
    snapshot = snapshot_of(project, bias_dataset(frame))
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_bias_sources": {"nr_groups": 4}}))
    with tamrix_config(path):
        segments, issues, aggregates = snapshot.scan_bias_sources()
    assert len(segments) == 4 and set(aggregates["name"]) >= {"limited_features_issue"}
    # The cluster is the segment whose rows are far out on a.
    training = snapshot.dataset.features_training
    far = [row.name for row in segments.itertuples()
           if training["a"].to_numpy()[np.asarray(row.mask, bool)].mean() > 6]
    assert len(far) == 1
    limited = issues[issues["name"] == "limited_features_issue"]
    assert limited["segment"].tolist() == far
    [record] = library_session.query(ScanRecord).all()
    assert record.type.name == "BIAS SOURCES" and record.status == ScanStatus.COMPLETED
    [view] = snapshot.get_all_scans()
    assert view.type == "BIAS SOURCES" and len(view.issues) == len(issues)
    assert view.status in (ScanStatus.COMPLETED, ScanStatus.COMPLETED.value)
    config = record.config.config["scan_bias_sources"]
    assert config["nr_groups"] == 4 and config["auto"] is False


def test_leakage_reports_the_copied_target_and_protected_attribute(project, library_session):
    frame, _ = planted_frame(3000)
    frame["label_copy"] = frame["label"].astype(float)
    frame["gender_copy"] = frame["gender"].astype(float)
    snapshot = snapshot_of(project, bias_dataset(frame))
    segments, issues, aggregates = snapshot.scan_leakage()
    found = set(zip(issues["name"], issues["feature"]))
    assert found == {("target_leakage_issue", "label_copy"),
                     ("demographic_leakage_issue", "gender_copy")}
    assert segments["tags"].tolist() == [{"corrcoef"}]
    assert dict(zip(aggregates["name"], aggregates["issues_found"])) == {
        "target_leakage_issue": 1, "demographic_leakage_issue": 1}
    [record] = library_session.query(ScanRecord).all()
    assert record.type.name == "LEAKAGE SOURCES" and record.status == ScanStatus.COMPLETED


def test_refusals_leave_no_scan(project, library_session):
    frame, _ = planted_frame(600)
    simple = SimpleDatasetBuilder.dataset(frame, label="label", name="simple")
    with_text = frame.assign(colour=frame["colour"].map({0: "red", 1: "green", 2: "blue"}))
    with_gaps = frame.assign(b=frame["b"].where(frame.index % 7 != 0))
    cases = [
        (snapshot_of(project, simple, "simple"), "scan_bias_sources", ValueError,
         r"^The snapshot \(class <class '.*SimplePandasDataset'>\) does  not contain an "
         r"appropriate dataset for this scan\.$"),
        (snapshot_of(project, simple, "simple2"), "scan_leakage", ValueError, "does  not contain"),
        (snapshot_of(project, bias_dataset(with_text), "text"), "scan_bias_sources", ValueError,
         "^scan_bias_sources needs numeric features without missing values: these features hold "
         "text or other non-numeric values: colour."),
        (snapshot_of(project, bias_dataset(with_gaps), "gaps"), "scan_leakage", ValueError,
         "These features hold missing values: b."),
    ]
    for snapshot, scan, error, message in cases:
        with pytest.raises(error, match=message):
            getattr(snapshot, scan)()
    assert library_session.query(ScanRecord).all() == []


def test_an_unknown_measure_is_refused_after_the_baseline(project, library_session):
    frame, _ = planted_frame(600)
    snapshot = snapshot_of(project, bias_dataset(frame))
    with pytest.raises(ValueError, match='^Unable to find continuous/continuous correlation  '
                                         'measure "Pearsons"$'):
        snapshot.scan_bias_sources(continuous_continuous_measure="Pearsons")
    [record] = library_session.query(ScanRecord).all()
    assert record.status == ScanStatus.STARTED


def tree_frame(n=3000, seed=0):
    """Above age 55 `income` tracks gender (a proxy region); colour 4 has skewed outcomes."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(20, 70, n)
    gender = rng.integers(0, 2, n)
    income = np.where(age > 55, gender * 3 + rng.normal(0, 0.2, n), rng.normal(0, 1, n))
    colour = rng.integers(0, 5, n)
    label = (rng.random(n) < 0.5).astype(int)
    skewed = colour == 4
    label[skewed] = rng.random(skewed.sum()) < np.where(gender[skewed] == 1, 0.95, 0.05)
    return pd.DataFrame({"age": age, "income": income, "colour": colour, "gender": gender,
                         "label": label})


def test_automatic_bias_sources_name_the_planted_regions_with_the_snapshots_model(
        project, library_session, monkeypatch):
    from tamrix_helmsy.core.pipelines.steps import FitSegmentStep

    fitted_with = []
    execute = FitSegmentStep.execute

    def noting(self, log, pipeline):
        fitted_with.append(self.model)
        return execute(self, log, pipeline)

    monkeypatch.setattr(FitSegmentStep, "execute", noting)
    snapshot = snapshot_of(project, bias_dataset(tree_frame(), "trees"))
    segments, issues, aggregates = snapshot.scan_bias_sources(auto=True,
                                                              minimum_segment_size=300)
    rules = segments["business_rule"].tolist()
    assert any(rule.startswith("`age` >") for rule in rules)  # the proxy region
    assert any(rule.startswith("`colour` >") for rule in rules)  # the skewed colour
    proxies = issues[issues["name"] == "proxy_issue"]
    assert "income" in set(proxies["feature"])
    assert fitted_with and all(model is snapshot.model for model in fitted_with)
    [record] = library_session.query(ScanRecord).all()
    assert record.status == ScanStatus.COMPLETED
    assert record.config.config["scan_bias_sources"]["auto"] is True
    [view] = snapshot.get_all_scans()
    assert view.type == "BIAS SOURCES" and [s.business_rule for s in view.segments] == rules
