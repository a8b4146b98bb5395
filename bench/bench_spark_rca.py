"""The default accuracy root-cause scan of a snapshot on a Spark bias dataset against the same
scan on a pandas bias dataset of the same splits, in one run on a two-core local session.

The data: the packaged credit sample's first rows (default 2,000: about 400 validation rows),
four numeric and three text features, "gender" protected, "approved" the label, a scikit-learn
logistic regression on all seven features (the text ones one-hot encoded) as the model. Each road builds its dataset, opens a
project, makes a snapshot and runs `scan_accuracy_metrics_rca()` with its defaults (the 2 %
minimum segment: deep trees) to stored results; the two roads' segments are asserted equal.

Per road: time, Spark jobs (by job group), segments; the Spark/pandas ratio; the driver's peak
resident memory; the load average. With --node-by-node the Spark trees grow one node at a time
(each node's statistics and split scores in their own aggregations, each child counted), as
they did before the growth by levels.

    .venv/bin/python bench/bench_spark_rca.py [rows] [--node-by-node]
"""

import os
import resource
import sys
import tempfile

from _spark import in_job_group, local_session

NUMERIC = ["age", "income", "debt_ratio", "years_employed"]
TEXT = ["education", "region", "purpose"]
BIAS = dict(protected="gender", privileged="male", unprivileged="female",
            positive_outcome_label=1, negative_outcome_label=0)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def pandas_dataset(spark_ds):
    """A pandas bias dataset of the Spark dataset's own training and validation rows."""
    from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset

    features = NUMERIC + TEXT
    args = {}
    for key, frame in (("train", spark_ds._training_data), ("valid", spark_ds._validation_data)):
        part = frame.toPandas()
        args[f"x_{key}"] = part[features]
        args[f"y_{key}"] = part["approved"]
        args[f"protected_{key}"] = part["gender"]
    col = {"features_col": features, "cat_col": TEXT, "cont_col": NUMERIC}
    return BiasPandasDataset(col=col, target_name="approved", protected_name="gender",
                             name="credit pandas", **args)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rows = int(args[0]) if args else 2000
    if "--node-by-node" in sys.argv:
        from tamrix_helmsy.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
        from tamrix_helmsy.spark.datasets.bias_spark_dataset import BiasSparkPredictionCache

        del BaseSparkDatasetMixin.level_statistics
        del BiasSparkPredictionCache._level_split_scores
    folder = tempfile.mkdtemp(prefix="tamrix-bench-")
    os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{folder}/library.db"
    spark = local_session("bench-spark-rca")

    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    import tamrix_helmsy.core.projects as projects
    import tamrix_helmsy.spark.models  # noqa: F401
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.core.models.model import Model
    from tamrix_helmsy.core.utils import load_sample
    from tamrix_helmsy.spark.datasets import BiasSparkDatasetBuilder

    frame = load_sample("credit_sample")[NUMERIC + TEXT + ["gender", "approved"]].head(rows)
    encode = ColumnTransformer([("numbers", StandardScaler(), NUMERIC),
                                ("texts", OneHotEncoder(handle_unknown="ignore"), TEXT)])
    fitted = make_pipeline(encode, LogisticRegression(max_iter=500))
    model = Model(model_fitted=fitted.fit(frame[NUMERIC + TEXT], frame["approved"]))
    params = BiasParams(**BIAS)
    spark_ds = BiasSparkDatasetBuilder.dataset(spark.createDataFrame(frame), label="approved",
                                               cont_col=NUMERIC, cat_col=TEXT,
                                               bias_params=params, name="credit spark")
    pandas_ds = pandas_dataset(spark_ds)
    validation = spark_ds.number_of_validation_samples

    figures = {}
    found = {}
    for road, data in (("pandas", pandas_ds), ("spark", spark_ds)):
        def scan(data=data, road=road):
            snap = projects.open(f"rca {road}").snapshots.create(
                name=road, dataset=data, model=model, bias_params=params)
            return snap.scan_accuracy_metrics_rca()

        before = peak_mb()
        result, elapsed, jobs = in_job_group(spark, f"rca:{road}", scan)
        figures[road] = (elapsed, jobs, len(result[0]), peak_mb() - before)
        found[road] = result[0]

    def key(table):
        return sorted(zip(table["name"] if "name" in table else table.index.astype(str),
                          table["size"] if "size" in table else [0] * len(table)))

    same = key(found["pandas"]) == key(found["spark"])
    print(f"credit sample: {rows} rows, {validation} validation rows; load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'road':<8}{'seconds':>10}{'jobs':>7}{'segments':>10}{'peak MB +':>11}")
    for road, (elapsed, jobs, segments, grown) in figures.items():
        print(f"{road:<8}{elapsed:>10.2f}{jobs:>7}{segments:>10}{grown:>11.0f}")
    print(f"spark/pandas time ratio {figures['spark'][0] / figures['pandas'][0]:.1f}; "
          f"same segments on both roads: {same}; driver peak resident {peak_mb():.0f} MB")


if __name__ == "__main__":
    main()
