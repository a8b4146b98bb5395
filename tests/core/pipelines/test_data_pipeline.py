"""The data pipeline: construction, store, default steps, queries and a run on the sample."""

import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.steps as steps
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate
from tamrix_helmsy.core.metrics.bias import equal_opportunity
from tamrix_helmsy.core.models.model import DefaultRandomForestClassifier, Model
from tamrix_helmsy.core.pipelines.data_pipeline import DataPipeline
from tamrix_helmsy.core.store import Store

from _step_kit import Fixed, Recording

BIAS = BiasParams("gender", "m", "f", 1, 0)
LEAK = "Warning: potential data leak. You are evaluating a fitted model."
REMOVED = "Tamrix removed the column encoding the protected attribute values from the dataset."


def warnings_of(caplog):
    return [r.getMessage()[:len(LEAK) if r.getMessage().startswith("Warning") else len(REMOVED)]
            for r in caplog.records if r.levelno == logging.WARNING]


@pytest.mark.parametrize(
    "kwargs, message",
    [({}, "A DataPipeline object needs a Dataset object to read data from"),
     ({"bias_params": BIAS}, "A DataPipeline object needs a Dataset object to read data from"),
     ({"dataset": "D"}, "A DataPipeline object needs bias parameters passed in the bias_params "
                        "variable")],
    ids=["nothing", "no-dataset", "no-bias-parameters"],
)
def test_required_arguments(small_dataset, kwargs, message):
    kwargs = {k: (small_dataset if v == "D" else v) for k, v in kwargs.items()}
    store = Store()
    with pytest.raises(ValueError, match=f"^{message}$"):
        DataPipeline(store=store, **kwargs)
    assert vars(store)["_db"] == {}


def test_construction_fills_the_store(small_dataset, caplog):
    pipeline = DataPipeline(dataset=small_dataset, bias_params=BIAS)
    store = pipeline.store
    assert re.fullmatch(r"DataPipeline\d{4}", pipeline.name) and pipeline.TYPE == "data"
    assert isinstance(pipeline.model, DefaultRandomForestClassifier)
    assert pipeline.get_model() is pipeline.model and store.model is None
    assert pipeline.get_model_fit() is None and pipeline.get_model_architecture() is not None
    assert pipeline.metrics == [true_pos_rate] and pipeline.refit is False
    assert store.dataset is small_dataset and pipeline.get_dataset() is small_dataset
    assert store.bias_params is BIAS and pipeline.get_debias_params_all() is BIAS
    assert (store.encoder, pipeline.encoder) == (None, None)
    assert list(vars(store)["_db"]) == ["bias_params", "encoder", "dataset", "model",
                                        "repaired_datasets", "computed_metrics",
                                        "protected_metrics", "diff_metrics", "kpis", "tags"]
    assert store.tags == ["data pipeline"] and pipeline.steps is None
    assert pipeline.get_debias_params_by_key("any") is None and pipeline.auto_debias() is None
    assert warnings_of(caplog) == [REMOVED]


def test_a_given_store_model_and_metrics(small_dataset, caplog):
    parent = Store()
    parent.repaired_datasets = ["shared"]
    store = Store(parent_store=parent)
    store.kpis = kpis = {"kept": 1}
    metrics = [accuracy, equal_opportunity]
    model = Model(model_fitted=Fixed([]))
    params = BiasParams("a", "m", "f", 1, 0)
    pipeline = DataPipeline(dataset=small_dataset, bias_params=params, model=model,
                            metrics=metrics, store=store, name="mine")
    assert pipeline.name == "mine" and pipeline.store is store and pipeline.model is model
    assert pipeline.metrics is metrics and store.kpis is kpis
    assert "repaired_datasets" not in vars(store)["_db"] and store.repaired_datasets == ["shared"]
    assert warnings_of(caplog) == [LEAK]  # the protected attribute "a" is a feature here
    assert DataPipeline(dataset=small_dataset, bias_params=BIAS, metrics=[]).metrics == [
        true_pos_rate]


def test_first_run_builds_the_four_steps(small_dataset):
    model = Recording(predictions=np.ones(40, dtype=np.int64))
    pipeline = DataPipeline(dataset=small_dataset, bias_params=BIAS, model=model, refit=True)
    pipeline.run()
    fit, metrics, kpis, binning = pipeline.steps
    assert [type(s) for s in pipeline.steps] == [steps.FitModelStep, steps.CalculateMetricsStep,
                                                 steps.DataPipelineKPIsStep, steps.BinningStep]
    assert fit.refit is True and len(fit.x) == 60 and len(metrics.label) == 40
    assert metrics.bias_params is BIAS and metrics.metrics is pipeline.metrics
    assert metrics.pred is model.predictions
    pipeline.run()  # the same steps again: the fitted model is fitted again, refit being set
    assert pipeline.steps[0] is fit and len(model.fits) == 2
    given = DataPipeline(dataset=small_dataset, bias_params=BIAS, steps=[kpis])
    given.init_steps()
    assert given.steps == [kpis]


def test_a_run_on_the_credit_sample():
    from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder
    from tamrix_helmsy.core.utils import load_sample

    frame = load_sample("credit_sample")[["age", "income", "debt_ratio", "years_employed",
                                          "gender", "approved"]]
    params = BiasParams("gender", "male", "female", 1, 0)
    dataset = BiasDatasetBuilder.dataset(frame.drop(columns="approved"), frame[["approved"]],
                                         label="approved", bias_params=params,
                                         register_creation=False)
    pipeline = DataPipeline(dataset=dataset, bias_params=params,
                            metrics=[accuracy, equal_opportunity])
    pipeline.run()
    store, name = pipeline.store, pipeline.name
    assert [list(e) for e in store.computed_metrics[name]] == [["accuracy"]]
    assert [list(e) for e in store.protected_metrics[name]] == [["accuracy"],
                                                               ["equal_opportunity"]]
    assert [list(e) for e in store.diff_metrics[name]] == [["equal_opportunity"]]
    assert 0.5 < store.computed_metrics[name][0]["accuracy"] <= 1
    assert store.kpis["types_pipeline_run"] == ["data pipeline"]
    assert not math.isnan(store.kpis["percentage_fn_privileged"])
    assert sorted(store.feature_thresholds) == sorted(dataset.continuous_features)
    binned = store.binned_dataset.features_validation
    assert binned.shape == dataset.features_validation.shape
    assert binned.isin(range(11)).all().all()
    assert pipeline.get_model_fit() is not None
