"""Small pipelines, models and bias datasets for the step tests (imported by them)."""

import numpy as np
import pandas as pd

from tamrix_helmsy.core.pipelines.pipeline import Pipeline
from tamrix_helmsy.core.store import Store


class Fixed:
    """A fitted classifier that predicts what it is told, whatever the rows."""

    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)

    def predict(self, x):
        return self.predictions

    def fit(self, x, y):
        return self


class Recording:
    """A model wrapper that records its fits and predicts fixed values once fitted."""

    def __init__(self, predictions=(), fitted=None):
        self.model_fitted = fitted
        self.fits = []
        self.predictions = np.asarray(predictions)

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"
        return self

    def predict(self, x):
        return self.predictions


class Run(Pipeline):
    """A pipeline with a model, as the bias pipelines have."""

    TYPE = "test"

    def __init__(self, model=None, **kwargs):
        self.model = model
        super().__init__(name="run", **kwargs)

    def get_model(self):
        return self.model


def make_pipeline(*steps, model=None, metrics=None, **store_entries):
    store = Store()
    for name, value in store_entries.items():
        setattr(store, name, value)
    pipeline = Run(model=model, steps=list(steps), store=store)
    if metrics is not None:
        pipeline.metrics = metrics
    return pipeline


def run_steps(*steps, **kwargs):
    pipeline = make_pipeline(*steps, **kwargs)
    pipeline.run()
    return pipeline


def make_dataset(x_train, y_train, p_train, x_valid=None, y_valid=None, p_valid=None,
                 x_test=None, y_test=None, p_test=None, cont=None, **kwargs):
    from tamrix_helmsy.core.datasets.pandas import BiasPandasDataset

    names = list(x_train.columns)
    cont = names if cont is None else cont
    col = {"features_col": names, "cat_col": [n for n in names if n not in cont], "cont_col": cont}
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=p_train,
                             x_valid=x_valid, y_valid=y_valid, protected_valid=p_valid,
                             x_test=x_test, y_test=y_test, protected_test=p_test, col=col,
                             **kwargs)


class Identify(Run):
    """A pipeline with the seed that the bias-source pipelines give their segment steps."""

    random_seed = 4


def segment_store(dataset, masks, bias_params=None, rules=None, **entries):
    """A store holding a dataset and its segments (labels in `masks` order)."""
    store = Store()
    store.dataset = dataset
    if bias_params is not None:
        store.bias_params = bias_params
    store.segment_masks = {label: np.asarray(mask) for label, mask in masks.items()}
    store.segment_business_rules = rules or {label: f"segment {label}" for label in masks}
    for name, value in entries.items():
        setattr(store, name, value)
    return store


def run_on(store, *steps, model=None):
    pipeline = Identify(model=model, steps=list(steps), store=store)
    pipeline.run()
    return pipeline


def like(measure):
    """The same measure as a user's own callable: its values come from calling it."""
    import functools

    return functools.wraps(measure)(lambda x, y: measure(x, y))
