"""The first end-to-end run of the library.

Packaged sample data becomes a dataset; a project holds a snapshot of that dataset (the sample
carries the model's stored predictions, so the snapshot needs no model); the missing-data scan,
the accuracy scan and the accuracy root-cause scan run on the snapshot and print their segments,
issues and aggregate issues; the scans stored in the library database (by default a SQLite file
in the per-user data folder) are read back and printed.

Then a comparison dataset is made from a copy of the sample with some features shifted (higher
incomes, older people); a second snapshot holds both datasets, and the feature drift, target
drift and concept drift scans compare them and print their tables.
"""

from datetime import datetime

import pandas as pd
from sqlalchemy.engine import make_url

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.db.models.session import get_dsn
from tamrix_helmsy.core.utils import load_sample

TABLES = ("Segments", "Issues", "Aggregate issues")

# Drift thresholds that suit each measure, both sides tested: the stability index up to 0.2,
# Jensen-Shannon up to 0.1, a KS p-value of at least 0.05; concept drift measures up to 0.1.
DRIFT_THRESHOLDS = {"psi": (0.0, 0.2), "jensen_shannon": (0.0, 0.1),
                    "kolmogorov_smirnov": (0.05, 1.0)}
CONCEPT_DRIFT_THRESHOLDS = {"earth_mover_distance": (0.0, 0.1),
                            "jensen_shannon_distance": (0.0, 0.1), "kl_divergence": (0.0, 0.1)}


def named(value):
    """Measures and metrics are stored as functions; show their names."""
    return getattr(value, "__name__", value)


def show(title, tables):
    print(f"\n=== {title} ===")
    with pd.option_context("display.width", 200, "display.max_columns", None,
                           "display.max_colwidth", 40):
        for caption, table in zip(TABLES, tables):
            print(f"\n--- {caption} ({len(table)} rows) ---")
            for column in ("measure", "metric"):
                if column in table:
                    table = table.assign(**{column: table[column].map(named)})
            print(table if not table.empty else "(none)")


def main(project_name="credit demo"):
    # The URL may carry a password: show it masked, as the database engine's own logging does.
    shown = make_url(get_dsn()).render_as_string(hide_password=True)
    print(f"Library database: {shown}")

    frame = load_sample("credit_sample")
    print(f"Sample data: {frame.shape[0]} rows, columns {list(frame.columns)}")
    # The sample carries the model's stored predictions in "prediction"; "score" is left out.
    dataset = SimpleDatasetBuilder.dataset(frame.drop(columns=["score"]), label="approved",
                                           prediction="prediction", name="credit sample")

    project = projects.open(project_name)
    # The root-cause search scores a snapshot's model when it has one, so the stored predictions
    # are judged here without one.
    snapshot = project.snapshots.create(
        name=f"credit run {datetime.now():%Y-%m-%d %H:%M:%S}", dataset=dataset, model=None)
    print(f"Project {project.name!r} (id {project.id}), snapshot {snapshot.name!r} "
          f"(id {snapshot.id})")

    # Zeros count as missing: a 0/1 target with more than half zeros is flagged at 0.5.
    missing = snapshot.scan_missing_data(threshold=0.5)
    show("Missing data (threshold 0.5)", missing)

    # A demanding accuracy threshold, the default (0.5, 1.0) for the other metrics.
    accuracy = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.9, 1.0)})
    show("Accuracy metrics (accuracy must reach 0.9)", accuracy)

    # The segments of the validation rows in which accuracy falls below 0.7: conditions over the
    # sample's features, found by a decision tree.
    rca = snapshot.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.7, 1.0)},
                                             metric_filter=["accuracy"])
    show("Accuracy root causes (segments where accuracy falls below 0.7)", rca)
    segments, issues, _ = rca
    if not issues.empty:
        rules = dict(zip(segments["name"], segments["business_rule"]))
        first = issues.iloc[0]
        print(f"\nFirst weak segment: {rules[first['segment']]} "
              f"(accuracy {first['metric_value']:.3f})")

    stored = sorted(snapshot.get_all_scans(), key=lambda scan: scan.start_time)
    print(f"\n=== Stored scans of snapshot {snapshot.id} ({len(stored)}) ===")
    for scan in stored:
        print(f"\n{scan.name}: type {scan.type!r}, status {scan.status.name}, "
              f"{scan.start_time:%H:%M:%S.%f} -> {scan.end_time:%H:%M:%S.%f}")
        for segment in scan.segments:
            print(f"  segment   {segment}")
        for issue in scan.issues:
            print(f"  issue     {issue}")
        for aggregate in scan.aggregates:
            print(f"  aggregate {aggregate}")

    drift = drift_scans(project, frame)
    return snapshot, missing, accuracy, stored, drift, rca


def drift_scans(project, frame):
    """The sample against a copy with higher incomes and older people."""
    shifted = frame.copy()
    shifted["income"] = shifted["income"] * 1.25
    shifted["age"] = shifted["age"] + 8
    columns = dict(label="approved", prediction="prediction")
    base = SimpleDatasetBuilder.dataset(frame.drop(columns=["score"]), **columns,
                                        name="credit sample")
    comparison = SimpleDatasetBuilder.dataset(shifted.drop(columns=["score"]), **columns,
                                              name="credit sample, shifted")
    snapshot = project.snapshots.create(
        name=f"credit drift {datetime.now():%Y-%m-%d %H:%M:%S}", dataset=base, model=None,
        comparison_dataset=comparison)
    print(f"\nDrift snapshot {snapshot.name!r} (id {snapshot.id}): incomes x1.25, ages +8 "
          f"in the comparison dataset")
    both_sides = dict(ignore_lower_threshold=False, ignore_upper_threshold=False)
    features = snapshot.scan_drift_metrics(thresholds=DRIFT_THRESHOLDS, **both_sides)
    show("Feature drift (psi <= 0.2, Jensen-Shannon <= 0.1, KS p-value >= 0.05)", features)
    target = snapshot.scan_target_drift_metrics(thresholds=DRIFT_THRESHOLDS, **both_sides)
    show("Target drift (same thresholds)", target)
    concept = snapshot.scan_concept_drift_metrics(thresholds=CONCEPT_DRIFT_THRESHOLDS,
                                                  **both_sides)
    show("Concept drift (every measure <= 0.1)", concept)
    return {"snapshot": snapshot, "feature": features, "target": target, "concept": concept}


if __name__ == "__main__":
    main()
