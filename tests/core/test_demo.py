"""The README's main job, run on the test's own library database."""

import importlib.util
from pathlib import Path

import pandas as pd

from tamrix_helmsy.core.db.models import ScanStatus
from tamrix_helmsy.core.db.models.session import get_dsn

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def load_demo():
    found = importlib.util.spec_from_file_location("tamrix_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_demo_road_prints_the_scans_and_reads_them_back(library_session, capsys):
    snapshot, missing, accuracy, stored, drift, rca = load_demo().main(project_name="demo test")
    out = capsys.readouterr().out

    for tables in (missing, accuracy):
        assert len(tables) == 3 and all(isinstance(t, pd.DataFrame) for t in tables)
        assert tables[0]["name"].tolist() == ["all"]
    # The target's zeros count as missing; the accuracy of the stored predictions is below 0.9.
    assert missing[1]["feature"].tolist() == ["approved"]
    assert accuracy[1]["name"].tolist() == ["accuracy_below_threshold"]
    assert accuracy[2]["name"].tolist() == ["accuracy_below_threshold",
                                            "true_pos_rate_below_threshold",
                                            "true_neg_rate_below_threshold"]

    # The root-cause scan's first issue names a segment: a condition over the sample's features.
    segments, issues, aggregates = rca
    assert set(issues["name"]) == {"accuracy_RCA_below_threshold"}
    rules = dict(zip(segments["name"], segments["business_rule"]))
    first = rules[issues["segment"].iloc[0]]
    assert first != "all" and "`" in first and issues["metric_value"].iloc[0] < 0.7
    assert f"First weak segment: {first}" in out
    assert aggregates["name"].tolist() == ["accuracy_RCA_below_threshold"]

    assert [s.type for s in stored] == ["MISSING DATA", "ACCURACY METRICS",
                                        "ACCURACY METRICS RCA"]
    assert len(stored[2].issues) == len(issues) and len(stored[2].segments) == len(segments)
    assert all(s.status == ScanStatus.COMPLETED and s.end_time is not None for s in stored)
    assert [i.feature for i in stored[0].issues] == ["approved"]
    assert [(i.issue, i.metric) for i in stored[1].issues] == [("accuracy_below_threshold",
                                                                "accuracy")]
    assert len(stored[1].aggregates) == 3
    assert sorted(s.id for s in snapshot.get_all_scans()) == sorted(s.id for s in stored)

    assert f"Library database: {get_dsn()}" in out and get_dsn().startswith("sqlite:///")
    for caption in ("Segments", "Issues", "Aggregate issues", "Accuracy root causes",
                    "Stored scans", "Feature drift", "Target drift", "Concept drift"):
        assert caption in out

    # The shifted features drift on every measure; the target and the other features do not.
    issues = drift["feature"][1]
    assert sorted(set(issues["feature"])) == ["age", "income"]
    assert sorted(issues["measure"].map(lambda f: f.__name__)) == [
        "jensen_shannon", "jensen_shannon", "kolmogorov_smirnov", "kolmogorov_smirnov", "psi",
        "psi"]
    assert drift["target"][1].empty and len(drift["target"][2]) == 6
    assert set(drift["concept"][1]["feature"]) <= {"age", "income"}
    assert [s.type for s in drift["snapshot"].get_all_scans()] == [
        "ACCURACY METRICS", "DRIFT METRICS", "DRIFT METRICS"]

def test_demo_shows_the_database_url_without_its_password(postgres_database, fresh_library_session,
                                                          capsys):
    from sqlalchemy.engine import make_url

    fresh_library_session._dsn = postgres_database
    load_demo().main(project_name="demo on a server")
    out = capsys.readouterr().out
    url = make_url(postgres_database)
    assert url.password and url.password not in out
    assert f"Library database: {url.render_as_string(hide_password=True)}\n" in out
    assert ":***@" in out
