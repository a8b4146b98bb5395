"""The precalculated Spark model and the Spark predictions calculation."""

import pandas as pd
import pytest

pytestmark = pytest.mark.usefixtures("spark")


@pytest.fixture(scope="module")
def models(spark):
    import tamrix_helmsy.spark.models as models
    return models


def test_precalculated_model_joins_null_safely_and_keeps_unmatched_rows(spark, models):
    stored = spark.createDataFrame([(1.0, "a", 1), (None, "b", 0), (1.0, "a", 1), (3.0, "c", 1)],
                                   "x double, t string, p int")
    model = models.SparkPrecalculatedModel(stored, "p")
    assert model.isfitted and model.fit(None, None) is None
    assert model.model_label.startswith("SparkPrecalculated_") and len(model.model_label) == 55
    x = spark.createDataFrame([(1.0, "a", 9), (None, "b", 8), (5.0, "z", 7)],
                              "x double, t string, extra int")
    out = model.predict(x)
    assert out.columns == ["x", "t", "extra", "p"]
    assert sorted(out.collect(), key=lambda r: r.extra) == [
        (5.0, "z", 7, None), (None, "b", 8, 0), (1.0, "a", 9, 1)]
    frame, name = models.predictions_from_sklearn(model, x, prediction_label="other")
    assert name == "p" and frame.columns == out.columns
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark "
                                         "dataframe$"):
        model.predict(pd.DataFrame({"x": [1.0]}))


def test_predictions_from_a_fitted_model_run_on_the_executors(spark, models):
    from sklearn.linear_model import LogisticRegression
    from tamrix_helmsy.core.models.model import Model

    train = pd.DataFrame({"a": [0.0, 1, 2, 3], "b": [1.0, 0, 1, 0]})
    df = spark.createDataFrame(pd.DataFrame({"a": [0.0, 1, 2, 3], "y": [0, 0, 1, 1],
                                             "b": [1.0, 0, 1, 0], "z": ["q"] * 4}))
    model = Model(model_fitted=LogisticRegression().fit(train, [0, 0, 1, 1]))
    out, name = models.predictions_from_sklearn(model, df, target_label="y", exclude_labels=["z"])
    assert name == "predictions" and out.columns == ["a", "y", "b", "z", "predictions"]
    assert out.schema[name].dataType.typeName() == "long"
    assert [r[name] for r in out.orderBy("a").collect()] == [0, 0, 1, 1]
    untyped, _ = models.predictions_from_sklearn(model, df.drop("y", "z"))
    assert untyped.schema["predictions"].dataType.typeName() == "double"
    # A text target gives text predictions.
    text = df.withColumn("y", df.y.cast("string"))
    labelled = Model(model_fitted=LogisticRegression().fit(train, ["0", "0", "1", "1"]))
    out, name = models.predictions_from_sklearn(labelled, text, target_label="y",
                                                exclude_labels=["z"])
    assert [r[name] for r in out.orderBy("a").collect()] == ["0", "0", "1", "1"]


def test_accuracy_scan_of_a_spark_frame_through_the_core(spark, models):
    from tamrix_helmsy.core.calculation_handlers import get_calculation_handler
    from tamrix_helmsy.core.metrics.accuracy import accuracy

    stored = spark.createDataFrame([(1.0, 1, 1), (2.0, 0, 1)], "x double, y int, p int")
    model = models.SparkPrecalculatedModel(stored.select("x", "p"), "p")
    handler = get_calculation_handler("predictions", type(stored))
    frame, name = handler(model, stored.select("x", "y"), target_label="y")
    assert accuracy(data=frame, pred=name, label="y").value == 0.5
