"""From a Parquet file to stored results on both roads, in one run on a two-core local session:
pandas (SimpleDatasetBuilder.dataset, projects.open, a snapshot with data profiles, the
missing-data and accuracy scans) and Spark (SimpleSparkDatasetBuilder.dataset, which stores the
dataset, then the same open and snapshot, and the accuracy scan; the stored profile's missing
counts stand for the missing-data scan, which takes pandas datasets only). A plain PySpark
computation of the same stored values runs beside them as the baseline of the Spark dataset,
snapshot and profile: the three split hashes, the exact distinct counts of the kinds guess (the
whole-valued columns, a null counting as a value) and of the profile's categorical columns, the
profile's present counts and extremes, 15 equal-width bucket counts per numeric column and the
value counts of the text columns.

The frame: default 1,000,000 rows x 30 columns (18 floats with NaN, 9 integers, one text, a
0/1 label and stored 0/1 predictions). With --mixed: a quarter of the columns text (some with
missing values and a few values each), nullable integers, floats with NaN, the label and the
predictions; the pandas road then reads the file with pandas' nullable dtypes. Per step: time,
Spark jobs, the Spark/pandas ratio; the Spark/plain ratio of dataset+snapshot+profile; the
driver's resident memory before and after the Spark road.

Before the timed steps, both Spark roads (ours and the plain one) run once, untimed, on the first
2,000 rows: a fresh driver JVM spends seconds on every first query loading and compiling Spark's
planner and on compiling generated code, and whichever road ran first would pay that for the
other (at 20,000 rows the plain baseline took three times as long on a fresh JVM as on a warm
one). With --cold the warm-up is left out and the Spark road, which runs first, pays it.

    .venv/bin/python bench/bench_spark_road.py [rows] [--mixed] [--cold]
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


def write_mixed_frame(spark, rows, path):
    """A quarter of the columns text (categories with missing values, codes, free-ish text),
    nullable integers with few values, floats with NaN, the label and the predictions."""
    columns = []
    for i in range(12):
        columns.append(f"CASE WHEN rand({i}) < 0.03 THEN double('NaN') "
                       f"ELSE randn({100 + i}) * {10.0 ** (i % 4)} END AS f{i}")
    for i in range(8):
        columns.append(f"CASE WHEN rand({200 + i}) < 0.1 THEN NULL "
                       f"ELSE CAST(floor(rand({300 + i}) * {[2, 5, 20, 5000][i % 4]}) "
                       f"AS BIGINT) END AS i{i}")
    for i in range(4):
        columns.append(f"CASE WHEN rand({500 + i}) < 0.08 THEN NULL ELSE "
                       f"concat('cat{i}_', CAST(floor(rand({600 + i}) * {[3, 8, 25, 60][i]}) "
                       f"AS INT)) END AS c{i}")
    columns.append("concat('code_', CAST(floor(rand(700) * 2000) AS INT)) AS code")
    columns.append("CASE WHEN rand(701) < 0.2 THEN NULL ELSE concat('note ', "
                   "CAST(floor(rand(702) * 100000) AS INT)) END AS note")
    columns.append("concat('city_', CAST(floor(rand(400) * 30) AS INT)) AS city")
    columns.append("CASE WHEN rand(703) < 0.5 THEN 'yes' ELSE 'no' END AS flag")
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


def plain_values(spark, frame, F, label="label", prediction="prediction"):
    """The stored values computed by hand: the three split hashes; the exact distinct counts of
    the whole-valued columns (the kinds guess, a null counting as a value) and of the
    categorical columns (the profile's distinct values); every column's present count and the
    numeric columns' extremes; 15 equal-width bucket counts per numeric column and the value
    counts of the text columns, in one grouping."""
    parts = frame.randomSplit([0.8, 0.2, 0.0], 2)
    hashes = []
    for part in parts:
        row = part.select(F.sum(F.xxhash64(*part.columns).cast("decimal(38,0)"))).first()[0]
        hashes.append(int(row or 0))
    types = dict(frame.dtypes)
    columns = list(frame.columns)
    text = [c for c in columns if types[c] == "string"]
    numeric = [c for c in columns if c not in text]
    whole = [c for c in numeric if types[c] in ("tinyint", "smallint", "int", "bigint")]
    floating = [c for c in numeric if c not in whole]

    def present(c):
        return F.when(~F.isnan(F.col(c)), F.col(c)) if c in floating else F.col(c)

    aggregates = [F.count(F.lit(1)).alias("rows")]
    for c in columns:
        aggregates.append(F.count(present(c)).alias(f"n_{c}"))
    for c in numeric:
        aggregates.append(F.min(present(c)).alias(f"lo_{c}"))
        aggregates.append(F.max(present(c)).alias(f"hi_{c}"))
    stats = frame.agg(*aggregates).first()
    rows = stats["rows"]
    # The kinds: a whole-valued column is categorical under 0.001 distinct values per row.
    distinct = frame.agg(*[F.count_distinct(F.col(c)).alias(f"d_{c}")
                           for c in whole + text]).first()
    categorical = set(text) | {label, prediction}
    for c in whole:
        values = distinct[f"d_{c}"] + (1 if stats[f"n_{c}"] < rows else 0)
        if values / rows < 0.001:
            categorical.add(c)
    stack = []
    for i, c in enumerate(numeric):
        lo, hi = stats[f"lo_{c}"], stats[f"hi_{c}"]
        if lo is None:
            continue
        stack.append(f"{i}, width_bucket(`{c}`, {float(lo)}, {float(hi) + 1e-9}, 15), "
                     f"CAST(NULL AS STRING)")
    for i, c in enumerate(text, len(numeric)):
        stack.append(f"{i}, CAST(NULL AS BIGINT), `{c}`")
    groups = (frame.selectExpr(f"stack({len(stack)}, {', '.join(stack)}) AS (col, bucket, value)")
              .groupBy("col", "bucket", "value").count().collect())
    return hashes, stats, distinct, sorted(categorical), len(groups)


def spark_road(spark, steps, path, name, road="spark"):
    """Our Spark road from the Parquet file at `path`, timed as `road`: (frame, dataset,
    profile, snapshot)."""
    from tamrix_helmsy.core import projects
    from tamrix_helmsy.spark.datasets import SimpleSparkDatasetBuilder

    sframe = steps.run(road, "read", lambda: spark.read.parquet(path))
    spark_ds = steps.run(road, "dataset", lambda: SimpleSparkDatasetBuilder.dataset(
        sframe, label="label", prediction="prediction", name=name))
    sproject = steps.run(road, "open", lambda: projects.open(name))
    ssnap = steps.run(road, "snapshot", lambda: sproject.snapshots.create(
        name="spark", dataset=spark_ds, model=None, generate_data_profiles=True))
    profile = steps.run(road, "missing", lambda: spark_ds.generate_data_profile())
    steps.run(road, "accuracy", lambda: ssnap.scan_accuracy_metrics())
    return sframe, spark_ds, profile, ssnap


def warm_up(spark, path, folder):
    """Runs both Spark roads once, untimed, on the first 2,000 rows of the file at `path`."""
    import pyspark.sql.functions as F

    small = os.path.join(folder, "warm-up.parquet")
    spark.read.parquet(path).limit(2000).write.mode("overwrite").parquet(small)
    steps = Steps(spark)
    frame, _, _, _ = spark_road(spark, steps, small, "bench warm-up", road="warm-up")
    steps.run("warm-up", "plain", lambda: plain_values(spark, frame, F))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    mixed = "--mixed" in sys.argv[1:]
    cold = "--cold" in sys.argv[1:]
    rows = int(args[0]) if args else 1_000_000
    folder = tempfile.mkdtemp(prefix="tamrix-bench-")
    os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{folder}/library.db"
    import pyspark.sql.functions as F

    spark = local_session("bench-spark-road")
    path = os.path.join(folder, "frame.parquet")
    (write_mixed_frame if mixed else write_frame)(spark, rows, path)

    import pandas as pd

    from tamrix_helmsy.core import projects
    from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder

    steps = Steps(spark)
    read_options = {"dtype_backend": "numpy_nullable"} if mixed else {}

    # pandas road
    frame = steps.run("pandas", "read", lambda: pd.read_parquet(path, **read_options))
    pandas_ds = steps.run("pandas", "dataset", lambda: SimpleDatasetBuilder.dataset(
        frame, label="label", prediction="prediction", name="bench pandas"))
    project = steps.run("pandas", "open", lambda: projects.open("bench pandas"))
    snap = steps.run("pandas", "snapshot", lambda: project.snapshots.create(
        name="pandas", dataset=pandas_ds, model=None, generate_data_profiles=True))
    steps.run("pandas", "missing", lambda: snap.scan_missing_data())
    steps.run("pandas", "accuracy", lambda: snap.scan_accuracy_metrics())
    del frame

    if not cold:
        warm_up(spark, path, folder)

    # Spark road
    before = rss_mb()
    sframe, spark_ds, profile, _ = spark_road(spark, steps, path, "bench spark")
    after = rss_mb()

    # Plain PySpark baseline of the same stored values
    hashes, stats, distinct, categorical, groups = steps.run(
        "plain", "dataset+snapshot", lambda: plain_values(spark, sframe, F))

    # The baseline computed what the Spark road stored.
    checksums = [format(h & (2**64 - 1), "016x") for h in hashes]
    assert [spark_ds.checksum[k] for k in ("training_data", "validation_data",
                                           "testing_data")] == checksums, "split hashes differ"
    roles = ("label", "prediction")
    guessed = [c for c in categorical if c not in roles]
    stored = sorted(c for c in spark_ds.categorical_features if c not in roles)
    assert stored == guessed, (
        "kinds differ", spark_ds.categorical_features, guessed)
    by_feature = {p.feature: p for p in profile.feature_profiles}
    for c in sframe.columns:
        assert by_feature[c].missing_values == rows - stats[f"n_{c}"], c
        if c in categorical and f"d_{c}" in distinct:
            assert by_feature[c].distinct_values == distinct[f"d_{c}"], c

    print(f"{rows:,} rows x {len(sframe.columns)} columns{' (mixed)' if mixed else ''}, "
          f"{'cold' if cold else 'warmed-up'} driver JVM, load average {os.getloadavg()[0]:.1f}")
    print(f"{'step':<12}{'pandas s':>10}{'spark s':>10}{'jobs':>6}{'spark/pandas':>14}")
    for name in ("read", "dataset", "open", "snapshot", "missing", "accuracy"):
        p = steps.rows.get(("pandas", name), (float("nan"), 0))[0]
        s, jobs = steps.rows[("spark", name)]
        print(f"{name:<12}{p:>10.2f}{s:>10.2f}{jobs:>6}{s / p if p else float('nan'):>14.1f}")
    spark_total = sum(steps.rows[("spark", n)][0] for n in ("dataset", "snapshot", "missing"))
    plain, plain_jobs = steps.rows[("plain", "dataset+snapshot")]
    print(f"Spark dataset+snapshot+profile {spark_total:.2f} s against plain PySpark "
          f"{plain:.2f} s ({plain_jobs} jobs, {groups} bucket and value groups): "
          f"ratio {spark_total / plain:.2f}")
    print(f"driver resident memory {before:.0f} MB before the Spark road, {after:.0f} MB after "
          f"(+{after - before:.0f} MB)")
    spark.stop()


if __name__ == "__main__":
    main()
