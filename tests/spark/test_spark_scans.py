"""A new user's road: the credit sample as a Spark bias dataset with a fitted model, its accuracy,
bias and root-cause scans stored, and the Spark values equal to the pandas ones on the same rows;
the drift scan and PSI of pandas and Spark bias datasets built from the same splits; the
precalculated Spark model in a snapshot."""

import pytest

pytestmark = pytest.mark.usefixtures("spark")

NUMERIC = ["age", "income", "debt_ratio", "years_employed"]


def test_credit_sample_scans_on_spark_agree_with_pandas(spark):
    from sklearn.linear_model import LogisticRegression

    import tamrix_helmsy.core.projects as projects
    import tamrix_helmsy.spark.models  # noqa: F401
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.core.calculation_handlers import get_calculation_handler
    from tamrix_helmsy.core.metrics.accuracy import accuracy
    from tamrix_helmsy.core.metrics.bias import demographic_parity
    from tamrix_helmsy.core.metrics.metrics import metric_diff
    from tamrix_helmsy.core.models.model import Model
    from tamrix_helmsy.core.utils import load_sample
    from tamrix_helmsy.spark.datasets import BiasSparkDatasetBuilder

    # A slice of the sample keeps the Spark jobs few and small.
    frame = load_sample("credit_sample")[NUMERIC + ["gender", "approved"]].head(400)
    model = Model(model_fitted=LogisticRegression(max_iter=500).fit(frame[NUMERIC],
                                                                    frame["approved"]))
    sdf = spark.createDataFrame(frame)
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    data = BiasSparkDatasetBuilder.dataset(sdf, label="approved", cont_col=NUMERIC,
                                           bias_params=params, name="credit")
    snap = projects.open("spark").snapshots.create(name="credit", dataset=data, model=model,
                                                   bias_params=params)
    snap.scan_accuracy_metrics()
    # The group metrics only: individual fairness's road through a snapshot is the precalculated
    # model's test below, and its neighbour queries would double this test's time.
    snap.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)},
                           metric_filter=["demographic_parity", "equal_opportunity",
                                          "equal_odds_tpr", "equal_odds_tnr"])
    assert len(snap.get_all_scans()) == 2

    predicted, name = get_calculation_handler("predictions", type(sdf))(
        model, sdf, target_label="approved", exclude_labels=["gender"])
    pandas_pred = model.predict(frame[NUMERIC])
    assert accuracy(data=predicted, pred=name, label="approved").value == pytest.approx(
        accuracy(pandas_pred, frame["approved"].to_numpy()).value)
    spark_gap = metric_diff(metric=demographic_parity, data=predicted, pred=name,
                            label="approved", protected="gender", privileged="male",
                            unprivileged="female", positive_outcome_label=1,
                            negative_outcome_label=0)["demographic_parity"]
    male = (frame["gender"] == "male").to_numpy()
    expected = (pandas_pred[male] == 1).mean() - (pandas_pred[~male] == 1).mean()
    assert spark_gap == pytest.approx(expected)
    # The root-cause scan scores each node's candidate splits in one aggregation; one feature and
    # a segment size that lets the tree split the root keep its jobs few.
    segments = snap.scan_accuracy_metrics_rca(minimum_segment_size=60, metric_filter=["accuracy"],
                                              rca_search_features=["age"])[0]
    assert len(segments) > 1 and len(snap.get_all_scans()) == 3


def test_split_scores_of_the_prediction_cache_equal_one_job_per_condition(spark):
    from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate
    from tamrix_helmsy.spark.datasets.simple_spark_dataset import SimpleSparkPredictionCache

    df = spark.createDataFrame([(float(i), i % 3 == 0, i % 2, (i // 2) % 2) for i in range(12)],
                               "x double, flag boolean, y int, p int")
    cache = SimpleSparkPredictionCache(df, "y", "p")
    conditions = ["`x` <= 5.0", "not `x` <= 5.0", "`x` > 100", "`flag` == true"]
    arguments = {"pred": "p", "label": "y", "positive_outcome_label": 1,
                 "negative_outcome_label": 0}
    for metric in (accuracy, true_pos_rate):
        counts, scores = cache._condition_scores(metric.__name__, conditions, arguments)
        assert counts == [cache.get_data(c).count() for c in conditions]
        expected = [metric(data=cache.get_data(c), **arguments).value for c in conditions]
        assert [repr(v) for v in scores] == [repr(v) for v in expected]  # NaN where no rows
    assert cache._condition_scores("demographic_parity", conditions, arguments) is None


def bias_datasets(spark, frame, features):
    """A pandas and a Spark bias dataset of the same 60/40 split of `frame`."""
    from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset
    from tamrix_helmsy.spark.datasets.bias_spark_dataset import BiasSparkDataset

    cut = int(len(frame) * 0.6)
    train, valid = frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
    pandas_ds = BiasPandasDataset(
        x_train=train[features], y_train=train["label"], protected_train=train["gender"],
        prediction_train=train["prediction"], x_valid=valid[features], y_valid=valid["label"],
        protected_valid=valid["gender"], prediction_valid=valid["prediction"],
        col={"features_col": features, "cat_col": [], "cont_col": features},
        target_name="label", protected_name="gender", prediction_name="prediction")
    spark_ds = BiasSparkDataset(
        spark.createDataFrame(train), spark.createDataFrame(valid),
        feature_names=features + ["gender", "prediction"],
        categorical_features=["gender", "prediction"], continuous_features=features,
        target_name="label", protected_name="gender", prediction_name="prediction")
    return pandas_ds, spark_ds


def test_drift_scan_and_psi_agree_between_pandas_and_spark_datasets(spark):
    import numpy as np
    import pandas as pd

    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.core.measures.drift_measures import psi

    def frame(shift, seed):
        rng = np.random.default_rng(seed)
        df = pd.DataFrame(rng.normal(shift, 1.0, (120, 2)), columns=["f0", "f1"])
        df["gender"] = np.where(rng.random(120) < 0.5, "male", "female")
        df["label"] = (df["f0"] > shift).astype("int64")
        df["prediction"] = (df["f1"] > shift).astype("int64")
        return df

    base, shifted = (bias_datasets(spark, frame(s, seed), ["f0", "f1"])
                     for s, seed in ((0.0, 0), (1.5, 1)))
    for feature in ("f0", "f1"):
        on_pandas = psi(base[0].features_validation[feature],
                        shifted[0].features_validation[feature])
        on_spark = psi(base[1].features_validation.select(feature),
                       shifted[1].features_validation.select(feature))
        assert getattr(on_spark, "value", on_spark) == pytest.approx(
            getattr(on_pandas, "value", on_pandas))
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    names = []
    for road in (0, 1):
        snap = projects.open(f"drift {road}").snapshots.create(
            name="drift", dataset=base[road], comparison_dataset=shifted[road], model=None,
            bias_params=params)
        _, issues, _ = snap.scan_drift_metrics(features=["f0", "f1"])
        assert len(snap.get_all_scans()) == 1
        names.append(sorted(issues["name"].tolist()))
    assert names[0] == names[1] and names[0]


def test_precalculated_model_in_a_snapshot_scan(spark):
    import tamrix_helmsy.core.projects as projects
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.spark.datasets import BiasSparkDatasetBuilder
    from tamrix_helmsy.spark.models import SparkPrecalculatedModel

    rows = [(float(i), "male" if i % 2 else "female", i % 3 == 0) for i in range(60)]
    sdf = spark.createDataFrame(rows, "x double, gender string, approved boolean")
    sdf = sdf.selectExpr("x", "gender", "CAST(approved AS INT) AS approved")
    stored = sdf.selectExpr("x", "CAST(x < 30 AS INT) AS predicted")
    model = SparkPrecalculatedModel(stored, "predicted")
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    data = BiasSparkDatasetBuilder.dataset(sdf, label="approved", cont_col=["x"],
                                           bias_params=params, name="precalculated")
    snap = projects.open("precalculated").snapshots.create(
        name="p", dataset=data, model=model, bias_params=params)
    snap.scan_accuracy_metrics()
    snap.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)})
    assert len(snap.get_all_scans()) == 2


def test_node_statistics_and_the_batched_tree_equal_the_per_feature_path(spark, monkeypatch):
    from tamrix_helmsy.core.algorithms.metric_dataset_decision_tree import TamrixMetricDecisionTree
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment
    from tamrix_helmsy.spark.datasets import BiasSparkDatasetBuilder
    from tamrix_helmsy.spark.models import SparkPrecalculatedModel

    rows = [(float(i), float(i % 7), None if i % 5 == 0 else 1.0, "male" if i % 2 else "female",
             int(i % 3 == 0 or i > 60)) for i in range(90)]
    sdf = spark.createDataFrame(rows, "x double, z double, c double, gender string, approved int")
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    data = BiasSparkDatasetBuilder.dataset(sdf, label="approved", cont_col=["x", "z", "c"],
                                           bias_params=params, name="nodes")
    features, levels, segment = ["x", "z", "c"], [0.25, 0.5, 0.75], DatasetSegment.VALIDATION
    # Nulls beside one value; one value; no rows.
    for mask in ["", "`z` <= 0", "`x` > 1000"]:
        batched = data.node_statistics(features, levels, segment, mask=mask)
        single = [(data.all_identical(f, segment, mask=mask),
                   data.quantiles(f, levels, segment, mask=mask)) for f in features]
        assert repr(batched) == repr(single), mask

    model = SparkPrecalculatedModel(sdf.selectExpr("x", "z", "c", "CAST(x < 50 AS INT) AS p"), "p")

    def grown():
        tree = TamrixMetricDecisionTree(data, model, min_samples=20,
                                        split_on_features=["x", "c"])
        tree.build_decision_tree()
        return [(n.segment_name, repr(n.score), n.number_of_samples) for n in tree.nodes]

    batched = grown()
    owner = next(c for c in type(data).__mro__ if "node_statistics" in vars(c))
    monkeypatch.delattr(owner, "node_statistics")
    monkeypatch.delattr(TamrixMetricDecisionTree, "prefetch_node_splits")
    assert len(batched) >= 3 and grown() == batched


def level_dataset(spark):
    """A Spark bias dataset with nulls in a continuous and in a categorical feature, and a
    precalculated model of it."""
    from tamrix_helmsy.core.biasparams import BiasParams
    from tamrix_helmsy.spark.datasets import BiasSparkDatasetBuilder
    from tamrix_helmsy.spark.models import SparkPrecalculatedModel

    rows = [(float(i), None if i % 5 == 0 else float(i % 4), [None, "a", "b", "c"][i % 4 if
             i % 3 else 1], "male" if i % 2 else "female", int(i % 3 == 0 or i > 150))
            for i in range(300)]
    sdf = spark.createDataFrame(rows, "x double, c double, k string, gender string, approved int")
    params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                        positive_outcome_label=1, negative_outcome_label=0)
    data = BiasSparkDatasetBuilder.dataset(sdf, label="approved", cont_col=["x", "c"],
                                           cat_col=["k"], bias_params=params, name="levels")
    model = SparkPrecalculatedModel(
        sdf.selectExpr("x", "c", "k", "CAST(x < 120 OR k = 'b' AS INT) AS p"), "p")
    return data, model


def test_level_statistics_equal_the_statistics_of_each_node(spark):
    from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment

    data, _ = level_dataset(spark)
    segment = DatasetSegment.VALIDATION
    # Disjoint masks: the rows with a null, several values, one value, and no rows at all.
    masks = ["`x` <= 40", "`x` > 40 and `k` == 'b'", "`x` > 40 and `k` != 'b'", "`x` > 1000"]
    levels = [[0.25, 0.5, 0.75], [0.5], [], [0.1]]
    found = data.level_statistics(masks, ["x", "c"], ["k"], levels, segment)
    for mask, fractions, (numbers, categories) in zip(masks, levels, found):
        rows = data.filter_count(mask, segment)
        for name, (identical, quantiles, nulls, median, largest, mean) in zip(["x", "c"],
                                                                              numbers):
            assert identical == data.all_identical(name, segment, mask=mask), mask
            assert repr(quantiles) == repr(data.quantiles(name, fractions, segment, mask=mask))
            assert nulls == rows - data.filter_count(
                f"{mask} and `{name}` is not null", segment), mask
            assert repr((median, largest, mean)) == repr((
                data.median(name, segment, mask=mask), data.feature_max(name, segment, mask=mask),
                data.mean(name, segment, mask=mask))), mask
        categories_k, nulls_k = categories[0]
        assert categories_k == data.get_feature_categories("k", segment, mask=mask), mask
        assert nulls_k == rows - data.filter_count(f"{mask} and `k` is not null", segment)


@pytest.mark.parametrize("min_samples", [4, 20])
def test_tree_grown_by_levels_equals_the_tree_grown_node_by_node(spark, monkeypatch, caplog,
                                                                  min_samples):
    import logging

    from tamrix_helmsy.core.algorithms.metric_dataset_decision_tree import TamrixMetricDecisionTree
    from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate

    data, model = level_dataset(spark)

    def grown(metric):
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="TamrixMetricDecisionTree"):
            tree = TamrixMetricDecisionTree(data, model, metric=metric, min_samples=min_samples,
                                            threshold=0.99)
            tree.build_decision_tree()
        nodes = [(n.segment_name, repr(n.score), n.number_of_samples, n.parent_index,
                  list(n.child_indices)) for n in tree.nodes]
        segments = {k: (repr(v.score), v.number_of_samples) for k, v in tree.get_segments().items()}
        return nodes, segments, [r.getMessage() for r in caplog.records]

    by_levels = [grown(metric) for metric in (accuracy, true_pos_rate)]
    owner = next(c for c in type(data).__mro__ if "level_statistics" in vars(c))
    monkeypatch.delattr(owner, "level_statistics")
    by_nodes = [grown(metric) for metric in (accuracy, true_pos_rate)]
    # Node by node without any batching: one job per count and per score.
    monkeypatch.delattr(owner, "node_statistics")
    monkeypatch.delattr(TamrixMetricDecisionTree, "prefetch_node_splits")
    unbatched = [grown(metric) for metric in (accuracy, true_pos_rate)]
    accuracy_nodes = by_levels[0][0]
    assert len(accuracy_nodes) >= 7 and any("`k`" in name for name, *_ in accuracy_nodes)
    for levels, nodes, plain in zip(by_levels, by_nodes, unbatched):
        assert levels == nodes == plain
