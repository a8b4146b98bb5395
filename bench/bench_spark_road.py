"""From a Parquet file to stored results on both roads, in one run on a two-core local session:
pandas (SimpleDatasetBuilder.dataset, projects.open, a snapshot with data profiles, the
missing-data and accuracy scans) and Spark (SimpleSparkDatasetBuilder.dataset, which stores the
dataset, then the same open and snapshot; the stored profile's missing counts stand for the
missing-data scan, which takes pandas datasets only). A plain PySpark computation of the same
stored values (split hashes, the kinds guess, profile counts and bucket counts) runs beside
them as the baseline of each Spark step.

The frame: default 1,000,000 rows x 30 columns (18 floats with NaN, 9 integers, one text, a
0/1 label and stored 0/1 predictions). Per step: time, Spark jobs, the Spark/pandas ratio and
the Spark/plain ratio; the driver's resident memory before and after the Spark road.

    .venv/bin/python bench/bench_spark_road.py [rows]
"""

import os
import sys
import tempfile

from _spark import in_job_group, local_session


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def write_frame(spark, rows, path):
    columns = []
    for i in range(18):
        columns.append(f"CASE WHEN rand({i}) < 0.03 THEN double('NaN') "
                       f"ELSE randn({100 + i}) * {10.0 ** (i % 5)} END AS f{i}")
    for i in range(9):
        columns.append(f"CASE WHEN rand({200 + i}) < 0.05 THEN NULL "
                       f"ELSE CAST(floor(rand({300 + i}) * {[3, 12, 50, 400, 10**5][i % 5]}) "
                       f"AS BIGINT) END AS i{i}")
    columns.append("concat('city_', CAST(floor(rand(400) * 30) AS INT)) AS city")
    columns.append("CAST(rand(401) < 0.4 AS INT) AS label")
    columns.append("CAST(rand(402) < 0.45 AS INT) AS prediction")
    spark.range(rows).selectExpr(*columns).write.mode("overwrite").parquet(path)


class Steps:
    """Times steps and counts the Spark jobs each one starts."""

    def __init__(self, spark):
        self.spark = spark
        self.rows = {}

    def run(self, road, name, fn):
        result, elapsed, jobs = in_job_group(self.spark, f"{road}:{name}", fn)
        self.rows[(road, name)] = (elapsed, jobs)
        return result


def plain_values(spark, frame, F):
    """The stored values computed by hand: split hashes, the kinds guess's distinct counts, the
    profile's counts and extremes, and 15 equal-width bucket counts per numeric column."""
    parts = frame.randomSplit([0.8, 0.2, 0.0], 2)
    hashes = []
    for part in parts:
        row = part.select(F.sum(F.xxhash64(*part.columns).cast("decimal(38,0)"))).first()[0]
        hashes.append(int(row or 0))
    columns = [c for c in frame.columns]
    numeric = [c for c in columns if c != "city"]
    aggregates = [F.count(F.lit(1)).alias("rows")]
    for c in columns:
        aggregates.append(F.count(F.col(c)).alias(f"n_{c}"))
        aggregates.append(F.approx_count_distinct(F.col(c)).alias(f"d_{c}"))
    for c in numeric:
        present = F.when(~F.isnan(F.col(c)), F.col(c)) if c.startswith("f") else F.col(c)
        aggregates.append(F.min(present).alias(f"lo_{c}"))
        aggregates.append(F.max(present).alias(f"hi_{c}"))
    stats = frame.agg(*aggregates).first()
    stack = ", ".join(
        f"{i}, width_bucket(`{c}`, {float(stats[f'lo_{c}'])}, {float(stats[f'hi_{c}']) + 1e-9}, 15)"
        for i, c in enumerate(numeric))
    buckets = (frame.selectExpr(f"stack({len(numeric)}, {stack}) AS (col, bucket)")
               .groupBy("col", "bucket").count().collect())
    return hashes, stats, len(buckets)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    folder = tempfile.mkdtemp(prefix="tamrix-bench-")
    os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{folder}/library.db"
    import pyspark.sql.functions as F

    spark = local_session("bench-spark-road")
    path = os.path.join(folder, "frame.parquet")
    write_frame(spark, rows, path)

    import pandas as pd

    from tamrix_helmsy.core import projects
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
    from tamrix_helmsy.spark.datasets import SimpleSparkDatasetBuilder

    steps = Steps(spark)

    # pandas road
    frame = steps.run("pandas", "read", lambda: pd.read_parquet(path))
    pandas_ds = steps.run("pandas", "dataset", lambda: SimpleDatasetBuilder.dataset(
        frame, label="label", prediction="prediction", name="bench pandas"))
    project = steps.run("pandas", "open", lambda: projects.open("bench pandas"))
    snap = steps.run("pandas", "snapshot", lambda: project.snapshots.create(
        name="pandas", dataset=pandas_ds, model=None, generate_data_profiles=True))
    steps.run("pandas", "missing", lambda: snap.scan_missing_data())
    steps.run("pandas", "accuracy", lambda: snap.scan_accuracy_metrics())
    del frame

    # Spark road
    before = rss_mb()
    sframe = steps.run("spark", "read", lambda: spark.read.parquet(path))
    spark_ds = steps.run("spark", "dataset", lambda: SimpleSparkDatasetBuilder.dataset(
        sframe, label="label", prediction="prediction", name="bench spark"))
    sproject = steps.run("spark", "open", lambda: projects.open("bench spark"))
    steps.run("spark", "snapshot", lambda: sproject.snapshots.create(
        name="spark", dataset=spark_ds, model=None, generate_data_profiles=True))
    profile = steps.run("spark", "missing", lambda: spark_ds.generate_data_profile())
    after = rss_mb()

    # Plain PySpark baseline of the same stored values
    hashes, stats, buckets = steps.run("plain", "dataset+snapshot",
                                       lambda: plain_values(spark, sframe, F))

    expected = format(hashes[0] & (2**64 - 1), "016x")
    assert spark_ds.checksum["training_data"] == expected, "split hashes differ"
    missing = {p.feature: p.missing_values for p in profile.feature_profiles}
    for c in ("i0", "i4", "city"):
        assert missing[c] == rows - stats[f"n_{c}"], c

    print(f"{rows:,} rows x {len(sframe.columns)} columns, load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'step':<12}{'pandas s':>10}{'spark s':>10}{'jobs':>6}{'spark/pandas':>14}")
    for name in ("read", "dataset", "open", "snapshot", "missing"):
        p = steps.rows.get(("pandas", name), (float("nan"), 0))[0]
        s, jobs = steps.rows[("spark", name)]
        print(f"{name:<12}{p:>10.2f}{s:>10.2f}{jobs:>6}{s / p if p else float('nan'):>14.1f}")
    print(f"{'accuracy':<12}{steps.rows[('pandas', 'accuracy')][0]:>10.2f}"
          f"{'(no Spark metric handlers yet)':>30}")
    spark_total = sum(steps.rows[("spark", n)][0] for n in ("dataset", "snapshot", "missing"))
    plain, plain_jobs = steps.rows[("plain", "dataset+snapshot")]
    print(f"Spark dataset+snapshot+profile {spark_total:.2f} s against plain PySpark "
          f"{plain:.2f} s ({plain_jobs} jobs): ratio {spark_total / plain:.2f}")
    print(f"driver resident memory {before:.0f} MB before the Spark road, {after:.0f} MB after "
          f"(+{after - before:.0f} MB)")
    spark.stop()


if __name__ == "__main__":
    main()
