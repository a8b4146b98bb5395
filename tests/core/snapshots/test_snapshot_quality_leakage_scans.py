"""The snapshot's data-quality and leakage scans as a user runs them on the bias sample and a
changed copy, read back from the database."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from tamrix_helmsy.core.db.models import Scan as ScanRecord, ScanStatus
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.utils import load_sample

PARAMS = BiasParams("gender", 1, 0, 1, 0)


@pytest.fixture
def project(library_session):
    return projects.open("quality and leakage")


def planted_pair():
    """The bias sample with planted duplicates, an outlier, a leaky feature and a proxy of the
    protected attribute; and a copy in which the region "east" is gone, "far north" is new and
    the two planted features no longer leak."""
    sample = load_sample("credit_sample").drop(columns=["score", "prediction"])
    sample["gender"] = (sample["gender"] == "male").astype(int)
    rng = np.random.default_rng(1)
    sample["leaky"] = sample["approved"] + rng.normal(0, 0.05, len(sample))
    sample["proxy"] = sample["gender"] + rng.normal(0, 0.05, len(sample))
    sample["rare"] = 0.0
    base = pd.concat([sample, sample.iloc[:3], sample.iloc[[10]]], ignore_index=True)
    base.loc[100, "income"] = 1e7
    changed = sample[sample["region"] != "east"].copy()
    changed.loc[changed.index[:5], "region"] = "far north"
    changed["leaky"] = rng.permutation(changed["leaky"].to_numpy())
    # Text categories as codes, the same code for the same text in both: the leakage pipelines
    # cluster the rows and need numbers.
    codes = {}
    for column in ["education", "region", "purpose"]:
        names = sorted(set(base[column]) | set(changed[column]))
        codes[column] = {name: code for code, name in enumerate(names)}
        base[column] = base[column].map(codes[column])
        changed[column] = changed[column].map(codes[column])
    return base, changed, codes["region"]


def bias_dataset(frame, name):
    return BiasDatasetBuilder.dataset(frame.drop(columns="approved"), frame[["approved"]],
                                      label="approved", bias_params=PARAMS, name=name,
                                      cat_col=["education", "region", "purpose", "gender"],
                                      register_creation=False)


def test_a_user_runs_the_quality_and_leakage_scans(project, library_session):
    base, changed, regions = planted_pair()
    snapshot = project.snapshots.create(
        name="pair", dataset=bias_dataset(base, "base"),
        comparison_dataset=bias_dataset(changed, "changed"),
        model=None, bias_params=PARAMS)

    _, issues, aggregates = snapshot.scan_duplicate_rows()
    assert issues["value"].tolist() == [2, 2, 2, 2]  # rows 0-2 and 10, each once more
    assert aggregates["issues_found"].tolist() == [4]

    _, issues, _ = snapshot.unknown_missing_categories_scan()
    found = set(zip(issues["name"], issues["feature"], issues["value"]))
    assert found == {("Missing Category", "region", regions["east"]),
                     ("Unknown Category", "region", regions["far north"])}

    _, issues, _ = snapshot.scan_outliers()
    assert "income" in set(issues["feature"])

    _, issues, _ = snapshot.scan_sparsity(threshold=0.05)
    assert issues["name"].tolist() == ["sparsity_density_above_threshold"]

    _, issues, _ = snapshot.scan_target_leakage()
    assert issues["feature"].tolist() == ["leaky"]
    _, issues, _ = snapshot.scan_demographic_leakage()
    assert issues["feature"].tolist() == ["proxy"]

    segments, issues, aggregates = snapshot.scan_target_leakage_comparison(
        minimum_segment_size=10)
    assert issues["name"].tolist() == ["target_leakage_comparison_issue"]
    assert issues["feature"].tolist() == ["leaky"]
    assert aggregates["issues_found"].tolist() == [1]
    assert len(segments) == 1

    records = library_session.query(ScanRecord).all()
    assert len(records) == 7
    assert all(r.status == ScanStatus.COMPLETED for r in records)
    kinds = [view.type for view in snapshot.get_all_scans()]
    assert sorted(kinds) == sorted(["DUPLICATE_ROWS", "MISSING DATA", "OUTLIER", "SPARSITY",
                                    "LEAKAGE SOURCES", "LEAKAGE SOURCES", "LEAKAGE SOURCES"])



def test_comparison_refusals_leave_no_scan(project, library_session):
    from types import SimpleNamespace

    from tamrix_helmsy.core.datasets.backend import DataBackend

    base, _, _ = planted_pair()
    snapshot = project.snapshots.create(name="one", dataset=bias_dataset(base, "one"), model=None,
                                        bias_params=PARAMS)
    with pytest.raises(ValueError, match='^Unable to find binary/continuous correlation measure '
                                         '"pb"$'):
        snapshot.scan_target_leakage_comparison(binary_continuous_measure="pb")
    with pytest.raises(ValueError, match="^The comparison leakage scan requires two datasets$"):
        snapshot.scan_target_leakage_comparison()
    kept = snapshot.dataset
    snapshot.dataset = None
    with pytest.raises(ValueError, match="^The comparison leakage scan requires two datasets$"):
        snapshot.scan_target_leakage_comparison()
    snapshot.dataset = SimpleNamespace(data_backend=DataBackend.SPARK)
    with pytest.raises(NotImplementedError, match="^scan_target_leakage_comparison not "
                                                  "implemented for DataBackend.SPARK backend.$"):
        snapshot.scan_target_leakage_comparison()
    assert library_session.query(ScanRecord).all() == []

    snapshot.dataset = kept
    with pytest.raises(ValueError, match="as it has no comparison dataset.$"):
        snapshot.unknown_missing_categories_scan()
    [record] = library_session.query(ScanRecord).all()
    assert record.status == ScanStatus.FAILED
