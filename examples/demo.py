"""The first end-to-end run of the library.

Packaged sample data becomes a dataset; a project holds a snapshot of that dataset with a
default model; the missing-data scan and the accuracy scan run on the snapshot and print their
segments, issues and aggregate issues; the scans stored in the library database (by default a
SQLite file in the per-user data folder) are read back and printed.
"""

from datetime import datetime

import pandas as pd
from sqlalchemy.engine import make_url

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.db.models.session import get_dsn
from tamrix_helmsy.core.models import DefaultRandomForestClassifier
from tamrix_helmsy.core.utils import load_sample

TABLES = ("Segments", "Issues", "Aggregate issues")


def show(title, tables):
    print(f"\n=== {title} ===")
    with pd.option_context("display.width", 200, "display.max_columns", None,
                           "display.max_colwidth", 40):
        for caption, table in zip(TABLES, tables):
            print(f"\n--- {caption} ({len(table)} rows) ---")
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
    snapshot = project.snapshots.create(
        name=f"credit run {datetime.now():%Y-%m-%d %H:%M:%S}", dataset=dataset,
        model=DefaultRandomForestClassifier())
    print(f"Project {project.name!r} (id {project.id}), snapshot {snapshot.name!r} "
          f"(id {snapshot.id})")

    # Zeros count as missing: a 0/1 target with more than half zeros is flagged at 0.5.
    missing = snapshot.scan_missing_data(threshold=0.5)
    show("Missing data (threshold 0.5)", missing)

    # A demanding accuracy threshold, the default (0.5, 1.0) for the other metrics.
    accuracy = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.9, 1.0)})
    show("Accuracy metrics (accuracy must reach 0.9)", accuracy)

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
    return snapshot, missing, accuracy, stored


if __name__ == "__main__":
    main()
