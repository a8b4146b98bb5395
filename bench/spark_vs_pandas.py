"""The Spark back end against pandas and against plain PySpark, in one two-core local session.

A frame (default 1,000,000 rows: 8 numeric features, a text protected attribute "gender", a 0/1
label and stored 0/1 predictions) and a shifted copy are split once (60/20/20 by position); the
same splits become pandas bias datasets and Spark bias datasets. Each road's snapshot runs the
accuracy, bias (group metrics) and drift (four features) scans to stored results, and the
accuracy, group and PSI values of the two roads are asserted equal.

Beside them:
- one plain PySpark aggregation of all accuracy and group rates (the goal: the Spark accuracy
  and bias scans within 10x of it);
- individual fairness on 20,000 rows against scikit-learn's neighbour query on the same rows
  (goal: within 2x, same value), once with the session's Python workers still to start and once
  with them running (the goal is judged on the second, as scikit-learn is imported already);
- the "predictions" calculation with a scikit-learn model against the same pandas UDF written by
  hand (goal: within 1.2x, same predictions), both warm, the medians of five rounds in turns.

The Spark frames come from the datasets' public members: the metric calculation frame of the
validation split (`get_metric_calculation_params`), and `feature_validation` for the drift
samples.

Per handler: Spark jobs, rows that reached the driver, time and where Python ran; per scan the
Spark/pandas ratio (no goal). Prints the load average with the figures. The driver gets 2 GB,
6 GB from 500,000 rows (TAMRIX_BENCH_DRIVER_MEMORY sets it).

    .venv/bin/python bench/spark_vs_pandas.py [rows]
"""

import os
import sys
import tempfile
import time

import numpy as np
from _spark import in_job_group, local_session

FEATURES = [f"f{i}" for i in range(8)]
DRIFTED = FEATURES[:4]
GROUP = ["demographic_parity", "equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"]
THRESHOLDS = {name: (-0.05, 0.05) for name in GROUP}
BIAS = dict(protected="gender", privileged="male", unprivileged="female",
            positive_outcome_label=1, negative_outcome_label=0)


def make_frame(rows, shift, seed):
    import pandas as pd

    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, (rows, len(FEATURES)))
    x[:, :4] += shift
    frame = pd.DataFrame(x, columns=FEATURES)
    frame["gender"] = np.where(rng.random(rows) < 0.5, "male", "female")
    score = x[:, 0] + 0.5 * x[:, 1]
    frame["label"] = (score + rng.normal(0.0, 1.0, rows) > 0).astype("int64")
    frame["prediction"] = (score + 0.2 * (frame["gender"] == "male") > 0).astype("int64")
    return frame


def splits(frame):
    n = len(frame)
    a, b = int(n * 0.6), int(n * 0.8)
    return frame.iloc[:a], frame.iloc[a:b], frame.iloc[b:]


def pandas_dataset(frame, name):
    from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset

    train, valid, test = splits(frame)
    args = {}
    for key, part in (("train", train), ("valid", valid), ("test", test)):
        part = part.reset_index(drop=True)
        args[f"x_{key}"] = part[FEATURES]
        args[f"y_{key}"] = part["label"]
        args[f"protected_{key}"] = part["gender"]
        args[f"prediction_{key}"] = part["prediction"]
    col = {"features_col": FEATURES, "cat_col": [], "cont_col": FEATURES}
    return BiasPandasDataset(col=col, target_name="label", protected_name="gender",
                             prediction_name="prediction", name=name, **args)


def spark_dataset(spark, frame, name):
    from tamrix_helmsy.spark.datasets.bias_spark_dataset import BiasSparkDataset

    parts = [spark.createDataFrame(part) for part in splits(frame)]
    return BiasSparkDataset(*parts, feature_names=FEATURES + ["gender", "prediction"],
                            categorical_features=["gender", "prediction"],
                            continuous_features=FEATURES, target_name="label",
                            protected_name="gender", prediction_name="prediction", name=name)


class Meter:
    """Times a step, counts its Spark jobs (by job group) and the rows collected to the driver."""

    def __init__(self, spark):
        from pyspark.sql.classic.dataframe import DataFrame
        from pyspark.rdd import RDD

        self.spark = spark
        self.collected = 0
        self.rows = {}
        meter = self
        for cls in (DataFrame, RDD):
            original = cls.collect

            def counting(self, *args, _original=original, **kwargs):
                result = _original(self, *args, **kwargs)
                meter.collected += len(result)
                return result

            cls.collect = counting

    def run(self, name, fn, where="JVM (no Python UDF)"):
        before = self.collected
        result, elapsed, jobs = in_job_group(self.spark, name, fn)
        self.rows[name] = (elapsed, jobs, self.collected - before, where)
        return result


def scan_values(snapshot, scans, label):
    """Runs the three scans on a snapshot; returns {scan: seconds}."""
    times = {}
    for scan, call in scans:
        start = time.perf_counter()
        call(snapshot)
        times[scan] = time.perf_counter() - start
        print(f"  {label} {scan}: {times[scan]:.2f} s", flush=True)
    return times


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    folder = tempfile.mkdtemp(prefix="tamrix-bench-")
    os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{folder}/library.db"
    import pyspark.sql.functions as F

    # Two copies of the frame travel through the driver (pandas, then Arrow into Spark), and
    # local mode runs the executors in the driver's JVM.
    memory = os.environ.get("TAMRIX_BENCH_DRIVER_MEMORY", "2g" if rows < 500_000 else "6g")
    spark = local_session("bench-spark-vs-pandas", driver_memory=memory, arrow=True)

    import tamrix_helmsy.spark.models  # noqa: F401  (registers "predictions")
    from tamrix_helmsy.core import projects
    from tamrix_helmsy.core.calculation_handlers import get_calculation_handler
    from tamrix_helmsy.core.measures.drift_measures import kolmogorov_smirnov, psi
    from tamrix_helmsy.core.metrics import accuracy as acc
    from tamrix_helmsy.core.metrics import bias
    from tamrix_helmsy.core.metrics.metrics import metric_diff

    base, shifted = make_frame(rows, 0.0, 1), make_frame(rows, 0.25, 2)
    pandas_base, pandas_shifted = pandas_dataset(base, "base"), pandas_dataset(shifted, "shifted")
    spark_base = spark_dataset(spark, base, "base")
    spark_shifted = spark_dataset(spark, shifted, "shifted")
    meter = Meter(spark)

    scans = [("accuracy", lambda s: s.scan_accuracy_metrics()),
             ("bias", lambda s: s.scan_bias_metrics(thresholds=THRESHOLDS, metric_filter=GROUP)),
             ("drift", lambda s: s.scan_drift_metrics(features=DRIFTED))]
    print(f"rows {rows:,}; driver memory {memory}; "
          f"load average {open('/proc/loadavg').read().split()[:3]}")
    pandas_snap = projects.open("bench pandas").snapshots.create(
        name="pandas", dataset=pandas_base, comparison_dataset=pandas_shifted, model=None,
        bias_params=bias_params())
    spark_snap = projects.open("bench spark").snapshots.create(
        name="spark", dataset=spark_base, comparison_dataset=spark_shifted, model=None,
        bias_params=bias_params())
    pandas_times = scan_values(pandas_snap, scans, "pandas")
    spark_times = {}
    for scan, call in scans:
        meter.run(f"scan {scan}", lambda: call(spark_snap))
        spark_times[scan] = meter.rows[f"scan {scan}"][0]
        print(f"  spark {scan}: {spark_times[scan]:.2f} s", flush=True)
    assert len(spark_snap.get_all_scans()) == len(pandas_snap.get_all_scans()) == 3

    # The values the scans store, on both roads, from the same validation rows: the Spark frame
    # is the one the scans themselves compute on (the dataset's metric calculation frame, every
    # validation row), the drift samples the datasets' validation columns.
    _, valid, _ = splits(base)
    sdf = spark_base.get_metric_calculation_params("")[0]
    common = dict(pred="prediction", label="label", **BIAS)
    values = {}
    for name, metric in (("accuracy", acc.accuracy), ("true_pos_rate", acc.true_pos_rate),
                         ("true_neg_rate", acc.true_neg_rate)):
        s = meter.run(f"spark_{name}", lambda: metric(data=sdf, **common).value)
        p = metric(pred=valid["prediction"].to_numpy(), label=valid["label"].to_numpy(),
                   positive_outcome_label=1, negative_outcome_label=0).value
        values[name] = (p, s)
    group = {}
    for metric in (bias.demographic_parity, bias.equal_opportunity, bias.equal_odds_tpr,
                   bias.equal_odds_tnr):
        name = metric.__name__
        s = meter.run(f"metric_diff {name}",
                      lambda: metric_diff(metric=metric, data=sdf, **common)[name])
        p = metric_diff(metric=metric, pred=valid["prediction"].to_numpy(),
                        label=valid["label"].to_numpy(), protected=valid["gender"].to_numpy(),
                        **{k: v for k, v in BIAS.items() if k != "protected"})[name]
        group[name] = (p, s)
    drift = {}
    for feature in DRIFTED:
        a, b = spark_base.feature_validation(feature), spark_shifted.feature_validation(feature)
        s = meter.run(f"histogram psi {feature}", lambda: psi(a, b))
        p = psi(valid[feature], splits(shifted)[1][feature])
        drift[feature] = (getattr(p, "value", p), getattr(s, "value", s))
    meter.run("ks_2samp f0", lambda: kolmogorov_smirnov(
        spark_base.feature_validation("f0"), spark_shifted.feature_validation("f0")))
    mismatches = [(key, p, s) for table in (values, group, drift) for key, (p, s) in table.items()
                  if not abs(p - s) <= 1e-9 * max(1.0, abs(p))]

    # Plain PySpark: every accuracy and group rate in one aggregation.
    hit = (F.col("prediction") == F.col("label")).cast("double")
    pos = F.col("prediction") == 1

    def plain():
        return sdf.groupBy("gender").agg(
            F.count(F.lit(1)).alias("n"), F.sum(hit).alias("hits"),
            F.sum((pos & (F.col("label") == 1)).cast("long")).alias("tp"),
            F.sum((F.col("label") == 1).cast("long")).alias("p"),
            F.sum((~pos & (F.col("label") == 0)).cast("long")).alias("tn"),
            F.sum((F.col("label") == 0).cast("long")).alias("n0"),
            F.sum(pos.cast("long")).alias("pp")).collect()

    meter.run("plain aggregation", plain)
    plain_time = meter.rows["plain aggregation"][0]

    # Individual fairness on 20,000 rows against scikit-learn's neighbour query.
    from sklearn.neighbors import NearestNeighbors

    small = base.iloc[:20_000]
    small_sdf = spark.createDataFrame(small[FEATURES + ["prediction", "label"]]).cache()
    small_sdf.count()
    # The first call starts the session's Python workers, which import scikit-learn and the
    # extension to unpickle the index and the query; the second finds them running, as the
    # baseline finds scikit-learn imported. Both are reported; the goal is judged on the second.
    where = "driver (Arrow collect, index fit) + executors (query per Arrow batch)"
    meter.run("individual_fairness 20k (cold)", lambda: bias.individual_fairness(
        data=small_sdf, pred="prediction", label="label").value, where=where)
    fair = meter.run("individual_fairness 20k", lambda: bias.individual_fairness(
        data=small_sdf, pred="prediction", label="label").value, where=where)

    from tamrix_helmsy.spark.metrics.bias import metrics as spark_bias

    neighbours = int(spark_bias.NUMBER_OF_NEAREST_NEIGHBORS)

    def sklearn_fairness():
        x, p = small[FEATURES].to_numpy(), small["prediction"].to_numpy()
        index = NearestNeighbors(n_neighbors=neighbours, algorithm="ball_tree").fit(x)
        found = index.kneighbors(x, return_distance=False)
        return 1.0 - float(np.mean(np.abs(p - p[found].mean(axis=1))))

    start = time.perf_counter()
    expected = sklearn_fairness()
    sklearn_time = time.perf_counter() - start
    small_sdf.unpersist()
    if not abs(fair - expected) < 1e-12:
        mismatches.append(("individual_fairness", expected, fair))

    # Predictions of a scikit-learn model: the calculation against the same UDF by hand.
    import pandas as pd
    from pyspark.sql.functions import pandas_udf
    from sklearn.linear_model import LogisticRegression

    from tamrix_helmsy.core.models.model import Model

    train = splits(base)[0]
    fitted = LogisticRegression(max_iter=200).fit(train[FEATURES], train["label"])
    model = Model(model_fitted=fitted)
    handler = get_calculation_handler("predictions", type(sdf))

    def ours():
        frame, name = handler(model, sdf.select(*FEATURES, "label"), target_label="label")
        return frame.agg(F.sum(name)).first()[0]

    def by_hand():
        shipped = spark.sparkContext.broadcast(fitted)

        @pandas_udf("double")
        def predict(*columns):
            batch = pd.concat(columns, axis=1)
            batch.columns = FEATURES
            return pd.Series(shipped.value.predict(batch))

        frame = sdf.select(*FEATURES, "label").withColumn("p", predict(*FEATURES))
        total = frame.withColumn("p", F.col("p").cast("long")).agg(F.sum("p")).first()[0]
        shipped.destroy()
        return total

    # A first round of each starts the Python workers (which import the extension); then both
    # run in turns, five rounds each, and the medians are compared.
    ours(), by_hand()
    rounds = {"predictions (sklearn)": [], "predictions by hand": []}
    totals = {}
    for i in range(5):
        for name, fn in (("predictions (sklearn)", ours), ("predictions by hand", by_hand)):
            totals[name] = meter.run(f"{name} #{i}", fn, where="executors (pandas UDF)")
            rounds[name].append(meter.rows.pop(f"{name} #{i}"))
    for name, measured in rounds.items():
        meter.rows[name] = sorted(measured)[len(measured) // 2]
    ours_total, hand_total = totals["predictions (sklearn)"], totals["predictions by hand"]
    if ours_total != hand_total:
        mismatches.append(("predictions", hand_total, ours_total))

    print(f"\nload average {open('/proc/loadavg').read().split()[:3]}")
    print(f"{'handler / step':34} {'time s':>8} {'jobs':>5} {'rows to driver':>14}  Python ran")
    for name, (elapsed, jobs, collected, where) in meter.rows.items():
        print(f"{name:34} {elapsed:8.3f} {jobs:5d} {collected:14d}  {where}")
    print("\nscan          pandas s   spark s   spark/pandas")
    for scan in pandas_times:
        print(f"{scan:12} {pandas_times[scan]:9.2f} {spark_times[scan]:9.2f} "
              f"{spark_times[scan] / pandas_times[scan]:10.2f}")
    acc_bias = spark_times["accuracy"] + spark_times["bias"]
    ratio = acc_bias / plain_time
    print(f"\nSpark accuracy + bias scans {acc_bias:.2f} s vs plain aggregation "
          f"{plain_time:.2f} s: {ratio:.1f}x (goal <= 10x) {'MET' if ratio <= 10 else 'MISSED'}")
    ratio = meter.rows["individual_fairness 20k"][0] / sklearn_time
    cold = meter.rows["individual_fairness 20k (cold)"][0]
    print(f"individual fairness 20k {meter.rows['individual_fairness 20k'][0]:.2f} s vs "
          f"scikit-learn {sklearn_time:.2f} s: {ratio:.2f}x (goal <= 2x) "
          f"{'MET' if ratio <= 2 else 'MISSED'}; first call, starting the workers, "
          f"{cold:.2f} s ({cold / sklearn_time:.2f}x)")
    ratio = meter.rows["predictions (sklearn)"][0] / meter.rows["predictions by hand"][0]
    print(f"predictions (median of 5) {meter.rows['predictions (sklearn)'][0]:.2f} s vs "
          f"hand-written UDF "
          f"{meter.rows['predictions by hand'][0]:.2f} s: {ratio:.2f}x (goal <= 1.2x) "
          f"{'MET' if ratio <= 1.2 else 'MISSED'}")
    print("values (pandas, spark):", values, group, drift)
    print("mismatches:", mismatches or "none")
    spark.stop()
    assert not mismatches, mismatches


def bias_params():
    from tamrix_helmsy.core.biasparams import BiasParams

    return BiasParams(**BIAS)


if __name__ == "__main__":
    main()
