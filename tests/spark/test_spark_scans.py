"""A new user's road: the credit sample as a Spark bias dataset with a fitted model, its accuracy
and bias scans stored, and the Spark values equal to the pandas ones on the same rows."""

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

    frame = load_sample("credit_sample")[NUMERIC + ["gender", "approved"]]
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
    snap.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)})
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
