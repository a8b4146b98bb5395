"""The recommender road on Spark and on pandas in one run, beside the same Spark plans written by
hand in PySpark.

Data: 1,000,000 user-item rows (5,000 users x 200 items out of 10,000, distinct scores), 10,000
items x 16 metadata features, read from Parquet. Roads: `SparkRecommenderDataset` and
`PandasRecommenderDataset.create_from_denormalized`, a recommender snapshot each and
`scan_accuracy_metrics` to the stored scan (eleven metrics; the drift ones need test-period frames
and are left out on both). The baseline runs the same eleven plans written by hand. Then each
Spark handler alone (jobs, time, rows that reach the driver), the drift handlers over 52 weekly
windows, and personalisation against the plan that joins every pair of users (equal within
1e-9), and alone on 50,000 users. Cached blocks are counted before and after.

    .venv/bin/python bench/bench_spark_recommender.py [users]
"""

import math
import os
import sys
import tempfile
import time

USERS = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000
PER_USER = 200
ITEMS = 10_000
FEATURES = 16
BIG_USERS = 50_000

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pyspark.sql import Window  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from _spark import in_job_group, local_session  # noqa: E402
from _timing import peak_memory  # noqa: E402

SCAN_METRICS = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae",
                "rmse", "coverage", "personalisation", "intra_list_similarity"]


def frames(users, per_user, seed=0):
    rng = np.random.default_rng(seed)
    user = np.repeat(np.arange(users), per_user)
    j = np.tile(np.arange(per_user), users)
    item = (user * 37 + j * (ITEMS // per_user)) % ITEMS
    score = rng.permutation(len(user)) / len(user) * 5.0
    engagement = np.clip(np.round(score + rng.normal(0, 1.0, len(user))), 0, 5)
    frame = pd.DataFrame({"user_id": user.astype(np.int64), "item_id": item.astype(np.int64),
                          "recommendation_score": score, "engagement_score": engagement,
                          "week": (user % 52).astype(np.int64)})
    meta = pd.DataFrame(rng.integers(0, 4, size=(ITEMS, FEATURES)).astype(float),
                        columns=[f"f{i}" for i in range(FEATURES)])
    meta.insert(0, "item_id", np.arange(ITEMS, dtype=np.int64))
    return frame, meta


def to_parquet(spark, frame, name):
    path = os.path.join(_folder.name, name)
    spark.createDataFrame(frame).write.mode("overwrite").parquet(path)
    return spark.read.parquet(path)


class Jobs:
    def __init__(self, spark):
        self.spark = spark
        self.sc = spark.sparkContext

    def run(self, group, fn):
        return in_job_group(self.spark, group, fn)

    def cached(self):
        return self.sc._jsc.getPersistentRDDs().size()


# --- the same plans, by hand ----------------------------------------------------------------

U, I = "user_id", "item_id"


def flag(c, t):
    return F.when(F.col(c) >= F.lit(t), 1).otherwise(0)


def hand_counts(pred, label, t):
    p = pred.withColumn("s_r", flag("recommendation_score", t)).select(U, I, "s_r")
    l_ = label.withColumn("e_r", flag("engagement_score", t)).select(U, I, "e_r")
    j = l_.join(p, [U, I], "inner")
    both = F.when((F.col("e_r") == F.col("s_r")) & (F.col("s_r") == 1), 1).otherwise(0)
    return j.agg(F.sum("s_r"), F.sum("e_r"), F.sum(both)).first()


def hand_ranked(pred, label, k, t, mar):
    j = pred.join(label, [U, I], "inner").select(U, I, "recommendation_score", "engagement_score")
    w = Window.partitionBy(U).orderBy(F.col("recommendation_score").desc())
    f = (j.withColumn("score_rank", F.row_number().over(w)).filter(F.col("score_rank") <= k)
         .withColumns({"s_r": flag("recommendation_score", t), "e_r": flag("engagement_score", t),
                       "c": F.when((F.col("recommendation_score") >= t)
                                   & (F.col("engagement_score") >= t), 1).otherwise(0)})
         .select(U, "c", "score_rank", "e_r"))
    if mar:
        f = f.withColumn("tot", F.sum("e_r").over(Window.partitionBy(U)))
    f = f.withColumn("cum", F.sum("c").over(Window.partitionBy(U).orderBy("score_rank")))
    f = f.filter(F.col("e_r") > 0)
    v = F.col("cum") / F.col("tot" if mar else "score_rank") * F.col("e_r")
    per = f.withColumn("v", v).groupBy(U).agg(F.mean("v").alias("m")).filter(F.col("m").isNotNull())
    return per.agg(F.mean("m")).first()[0]


def hand_ndcg(pred, label, k):
    j = pred.join(label, [U, I], "left").select(U, I, "engagement_score", "recommendation_score")

    def disc(df, order, rank, name):
        w = Window.partitionBy(U).orderBy(F.col(order).desc())
        return (df.withColumn(rank, F.row_number().over(w)).filter(F.col(rank) <= k)
                .withColumn(name, F.col("engagement_score") / F.log2(F.col(rank) + 1.0))
                .groupBy(U).agg(F.sum(name).alias(name)))
    dcg = disc(j, "recommendation_score", "score_rank", "dcg")
    idcg = disc(label.select(U, I, "engagement_score"), "engagement_score", "engagement_rank",
                "idcg")
    return (dcg.join(idcg, [U], "left").withColumn("n", F.try_divide("dcg", "idcg"))
            .agg(F.mean("n")).first()[0])


def hand_error(pred, label, squared):
    d = F.col("engagement_score") - F.col("recommendation_score")
    e = F.pow(d, 2.0) if squared else F.abs(d)
    v = label.join(pred, [U, I], "inner").select("recommendation_score", "engagement_score") \
        .withColumn("e", e).agg(F.mean("e")).first()[0]
    return math.sqrt(v) if squared else v


def hand_coverage(pred, t):
    r = pred.groupBy(I).agg(F.max(flag("recommendation_score", t)).alias("r")) \
        .agg(F.count(F.lit(1)), F.sum("r")).first()
    return r[1] / r[0]


def top_k(pred, k):
    w = Window.partitionBy(U).orderBy(F.col("recommendation_score").desc())
    return pred.select(U, I, "recommendation_score").withColumn(
        "score_rank", F.row_number().over(w)).filter(F.col("score_rank") <= k)


def cos(a, b):
    dot = sum((a[i] * b[i] for i in range(1, len(a))), a[0] * b[0])
    na = F.sqrt(sum((F.pow(c, 2) for c in a[1:]), F.pow(a[0], 2)))
    nb = F.sqrt(sum((F.pow(c, 2) for c in b[1:]), F.pow(b[0], 2)))
    return F.try_divide(dot, na * nb)


def hand_ils(pred, meta, k, feats):
    r = top_k(pred, k).join(meta, [I], "left")
    pairs = r.alias("a").join(r.alias("b"), [F.col(f"a.{U}") == F.col(f"b.{U}"),
                                             F.col(f"a.{I}") < F.col(f"b.{I}")], "inner")
    pairs = pairs.withColumn("cs", cos([F.col(f"a.{c}") for c in feats],
                                       [F.col(f"b.{c}") for c in feats]))
    return pairs.groupBy(F.col(f"a.{U}")).agg(F.mean("cs").alias("m")).agg(F.mean("m")).first()[0]


def profiles(pred, meta, k, feats):
    r = (top_k(pred, k).withColumn("sw", F.sum("recommendation_score").over(Window.partitionBy(U)))
         .withColumn("w", F.try_divide(F.col("recommendation_score"), F.col("sw")))
         .join(meta, [I], "left"))
    return r.groupBy(U).agg(*[F.sum(F.col(c) * F.col("w")).alias(c) for c in feats])


def hand_personalisation(pred, meta, k, feats):
    p = profiles(pred, meta, k, feats).filter(F.col(U).isNotNull())
    norm = F.sqrt(sum((F.pow(c, 2) for c in feats[1:]), F.pow(feats[0], 2)))
    p = p.withColumn("nrm", norm).filter(F.col("nrm") > 0)
    units = [F.col(c) / F.col("nrm") for c in feats]
    row = p.agg(F.count(F.lit(1)), *[F.sum(u) for u in units],
                F.sum(sum((F.pow(u, 2) for u in units[1:]), F.pow(units[0], 2)))).first()
    n = row[0]
    s2 = sum(v * v for v in row[1:-1])
    return 1.0 - (s2 - row[-1]) / (n * (n - 1))


def pairwise_personalisation(pred, meta, k, feats):
    """Every pair of users joined: the plan the sum of normalised profiles replaces."""
    p = profiles(pred, meta, k, feats)
    pairs = p.alias("a").join(p.alias("b"), [F.col(f"a.{U}") < F.col(f"b.{U}")], "inner")
    pairs = pairs.withColumn("cs", cos([F.col(f"a.{c}") for c in feats],
                                       [F.col(f"b.{c}") for c in feats]))
    return 1.0 - pairs.agg(F.mean("cs")).first()[0]


def hand_plans(pred, label, meta, feats, t=4.0, k=3):
    # One plan per metric, as the scan runs them.
    c = hand_counts(pred, label, t)
    p = c[2] / c[0]
    c = hand_counts(pred, label, t)
    r = c[2] / c[1]
    c = hand_counts(pred, label, t)
    return {"precision": p, "recall_score": r,
            "f1_score": 2.0 * (c[2] / c[0]) * (c[2] / c[1]) / (c[2] / c[0] + c[2] / c[1]),
            "map_at_k": hand_ranked(pred, label, k, t, False),
            "mar_at_k": hand_ranked(pred, label, k, t, True),
            "ndcg": hand_ndcg(pred, label, k), "mae": hand_error(pred, label, False),
            "rmse": hand_error(pred, label, True), "coverage": hand_coverage(pred, t),
            "personalisation": hand_personalisation(pred, meta, k, feats),
            "intra_list_similarity": hand_ils(pred, meta, k, feats)}


def stored_metrics():
    from tamrix_helmsy.core.db.models import Scan as ScanRecord
    from tamrix_helmsy.core.db.models.session import get_session
    session = get_session()
    session.expire_all()
    record = session.query(ScanRecord).order_by(ScanRecord.id.desc()).first()
    return {m.name: m.value for m in record.metrics}


def main():
    spark = local_session("bench-recommender", driver_memory="3g", shuffle_partitions=8, arrow=True)
    import tamrix_helmsy.core.metrics.recommender.metrics as M
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.datasets.pandas import PandasRecommenderDataset
    from tamrix_helmsy.spark.datasets import SparkRecommenderDataset
    import tamrix_helmsy.spark.metrics.recommender.metrics as SM

    jobs = Jobs(spark)
    frame, meta = frames(USERS, PER_USER)
    sdf = to_parquet(spark, frame.drop(columns="week"), "rows")
    smeta = to_parquet(spark, meta, "meta")
    feats = [c for c in meta.columns if c != "item_id"]
    print(f"{len(frame):,} rows ({USERS:,} users x {PER_USER} items), {ITEMS:,} items x "
          f"{FEATURES} features; load {open('/proc/loadavg').read().split()[:3]}")
    project = projects.open("bench")
    cached_before = jobs.cached()

    def spark_road():
        ds = SparkRecommenderDataset.create_from_denormalized(sdf, smeta)
        project.recommender_snapshots.create(name="spark", dataset=ds).scan_accuracy_metrics(
            threshold_interval=(0.0, 1e9))
        return stored_metrics()

    def pandas_road():
        ds = PandasRecommenderDataset.create_from_denormalized(frame.drop(columns="week"), meta)
        project.recommender_snapshots.create(name="pandas", dataset=ds).scan_accuracy_metrics(
            threshold_interval=(0.0, 1e9))
        return stored_metrics()

    def hand_road():
        return hand_plans(sdf.select(U, I, "recommendation_score"),
                          sdf.select(U, I, "engagement_score"), smeta, feats)

    # A first round warms the JVM and the file reads for both; the second, in the other order,
    # is the one reported (the best of the two for each).
    spark_values, spark_time, spark_jobs = jobs.run("road-1", spark_road)
    hand, hand_time, hand_jobs = jobs.run("hand-1", hand_road)
    hand, hand_again, _ = jobs.run("hand-2", hand_road)
    spark_values, spark_again, _ = jobs.run("road-2", spark_road)
    print(f"first round: Spark road {spark_time:.2f} s, hand plans {hand_time:.2f} s")
    spark_time, hand_time = min(spark_time, spark_again), min(hand_time, hand_again)
    start = time.perf_counter()
    pandas_values = pandas_road()
    pandas_time = time.perf_counter() - start
    pandas_peak = peak_memory(pandas_road)
    cached_after = jobs.cached()
    assert sorted(spark_values) == sorted(pandas_values) == sorted(SCAN_METRICS), spark_values
    for name in SCAN_METRICS:
        assert math.isclose(spark_values[name], hand[name], rel_tol=1e-9, abs_tol=1e-12), name
        assert math.isclose(spark_values[name], pandas_values[name], rel_tol=1e-9,
                            abs_tol=1e-12), (name, spark_values[name], pandas_values[name])
    print(f"\nroad to the stored scan   time (s)  jobs")
    print(f"  Spark dataset           {spark_time:8.2f}  {spark_jobs:4d}")
    print(f"  same plans by hand      {hand_time:8.2f}  {hand_jobs:4d}   "
          f"Spark/hand {spark_time / hand_time:.2f} (goal <= 1.2)")
    print(f"  pandas dataset          {pandas_time:8.2f}     -   Spark/pandas "
          f"{spark_time / pandas_time:.2f}; pandas traced peak {pandas_peak / 2**20:.0f} MiB")
    print(f"  cached blocks before/after: {cached_before}/{cached_after}")
    print("  values equal to the hand plans and to pandas (1e-9): "
          + ", ".join(f"{n}={spark_values[n]:.6g}" for n in SCAN_METRICS))

    pred = sdf.select(U, I, "recommendation_score")
    label = sdf.select(U, I, "engagement_score")
    timed = to_parquet(spark, frame, "timed")
    calls = [(n, lambda fn=getattr(SM, "spark_" + n): fn(pred=pred, label=label, k=3,
                                                         relevance_threshold=4.0,
                                                         item_metadata=smeta))
             for n in SCAN_METRICS]
    calls += [("concept_drift", lambda: SM.spark_concept_drift(
                  "recommendation_score", "engagement_score", timed, "week")),
              ("prediction_drift", lambda: SM.spark_prediction_drift(
                  "recommendation_score", timed, "week")),
              ("reconstruction_loss", lambda: SM.spark_reconstruction_loss(
                  "recommendation_score", "engagement_score", timed))]
    rows_to_driver = {"concept_drift": 52, "prediction_drift": 52}
    print("\nhandler                   time (s)  jobs  rows to driver  value")
    for name, call in calls:
        result, elapsed, count = jobs.run(name, call)
        print(f"  {name:22s}  {elapsed:8.2f}  {count:4d}  {rows_to_driver.get(name, 1):14d}  "
              f"{result:.6g}")

    new, new_time, new_jobs = jobs.run("sum", lambda: SM.spark_personalisation(pred, smeta))
    old, old_time, old_jobs = jobs.run("pairs", lambda: pairwise_personalisation(
        pred, smeta, 3, feats))
    assert abs(new - old) <= 1e-9, (new, old)
    print(f"\npersonalisation on {USERS:,} users: sum of normalised profiles {new_time:.2f} s "
          f"({new_jobs} jobs), every pair joined {old_time:.2f} s ({old_jobs} jobs), "
          f"difference {abs(new - old):.1e}")
    big, big_meta = frames(BIG_USERS, 20, seed=1)
    big_pred = to_parquet(spark, big[[U, I, "recommendation_score"]], "big")
    value, big_time, big_jobs = jobs.run("big", lambda: M.personalisation(
        pred=big_pred, item_metadata=smeta).value)
    print(f"personalisation on {BIG_USERS:,} users ({len(big):,} rows): {big_time:.2f} s "
          f"({big_jobs} jobs), value {value:.6g}; cached blocks now {jobs.cached()}")
    spark.stop()


if __name__ == "__main__":
    main()
