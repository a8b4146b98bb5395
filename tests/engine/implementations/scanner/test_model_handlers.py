"""The model-method handlers called on a method's own frame: which data they bind to the model's
state, in which role, and the errors they leave to the dispatcher."""

import sys

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.implementations.scanner import model_handlers as handlers


class Model:
    """Each method hands back its own frame, as the call event would see it."""

    def fit(self, X=None, y=None, x=None):
        return sys._getframe()

    def predict(self, X):
        return sys._getframe()

    def evaluate(self, x=None, y=None, X=None):
        return sys._getframe()


class NoLabels:
    def fit(self, X):
        return sys._getframe()

    def predict(self, X):
        return sys._getframe()


class Paired(list):
    """Two iterables (features, labels) with a `map` that applies a selector to the pair."""

    def __init__(self, features, labels):
        super().__init__([features, labels])

    def map(self, selector):
        return selector(self[0], self[1])


@pytest.fixture
def bound(store, make):
    """A model with a stored state, the store, and the state factory of the fixtures."""
    model = Model()
    state = make("model", value=model, names={"model"})
    store.add_result(state)
    return model, state, store


def frame_of(model, method, **arguments):
    return getattr(model, method)(**arguments)


def test_fit_binds_features_and_labels(bound, make):
    model, state, store = bound
    X, y = pd.DataFrame({"a": [1, 2, 3]}), pd.Series([0, 1, 0])
    known = make(value=X, names={"X_train"})
    store.add_result(known)

    handlers.handle_model_fit(frame=frame_of(model, "fit", X=X, y=y), scan_results=store)

    assert state.training_dataset is known and known.datastate_type == "dataset"
    assert state.training_labels.value is y and state.training_labels.datastate_type == "labels"

    # The last fit wins; a fit on x alone (X none) reads x.
    other = pd.DataFrame({"b": [4, 5]})
    handlers.handle_model_fit(frame=frame_of(model, "fit", x=other, y=y), scan_results=store)
    assert state.training_dataset.value is other


def test_fit_of_a_paired_dataset_and_of_a_longer_one(bound):
    model, state, store = bound
    features, labels = np.arange(4.0), np.arange(4) % 2
    handlers.handle_model_fit(frame=frame_of(model, "fit", x=Paired(features, labels)),
                              scan_results=store)
    assert state.training_dataset.value is features
    assert state.training_labels.value is labels

    whole = pd.DataFrame({"a": [1, 2, 3]})
    handlers.handle_model_fit(frame=frame_of(model, "fit", X=whole), scan_results=store)
    assert state.training_dataset.value is whole and state.training_labels is None


def test_fit_with_empty_labels_keeps_their_role(bound):
    model, state, store = bound
    empty = pd.Series([], dtype=float)
    handlers.handle_model_fit(
        frame=frame_of(model, "fit", X=pd.DataFrame({"a": [1]}), y=empty), scan_results=store)
    assert state.training_labels.value is empty
    assert state.training_labels.datastate_type == "generic"


def test_model_without_a_state(store):
    model = Model()
    X = pd.DataFrame({"a": [1, 2]})
    handlers.handle_model_fit(frame=frame_of(model, "fit", X=X, y=pd.Series([1, 0])),
                              scan_results=store)
    assert store.get_states_by_object_id(id(X)) == []

    # predict still stores and marks the data it was given.
    handlers.handle_model_predict(frame=frame_of(model, "predict", X=X), scan_results=store)
    (state,) = store.get_states_by_object_id(id(X))
    assert state.datastate_type == "dataset"


def test_predict_adds_each_dataset_once(bound):
    model, state, store = bound
    X = pd.DataFrame({"a": [1, 2]})
    for _ in range(2):
        handlers.handle_model_predict(frame=frame_of(model, "predict", X=X), scan_results=store)
    assert [s.value is X for s in state.validation_dataset] == [True]


def test_every_evaluate_appends_a_pair(bound):
    model, state, store = bound
    X, y = pd.DataFrame({"a": [1, 2]}), pd.Series([1, 0])
    for _ in range(2):
        handlers.handle_model_evaluate(frame=frame_of(model, "evaluate", X=X, y=y),
                                       scan_results=store)
    assert [s.value is X for s in state.validation_dataset] == [True, True]
    assert [s.value is y for s in state.validation_labels] == [True, True]
    assert state.validation_labels[0].datastate_type == "labels"

    features, labels = np.arange(3.0), np.arange(3)
    handlers.handle_model_evaluate(frame=frame_of(model, "evaluate", x=Paired(features, labels)),
                                   scan_results=store)
    assert state.validation_dataset[-1].value is features
    assert state.validation_labels[-1].value is labels


@pytest.mark.parametrize(
    "method, arguments, error, text",
    [
        ("predict", {"X": [1, 2, 3]}, ValueError, "is of unsupported data type: <class 'list'>"),
        ("predict", {"X": None}, ValueError, "is of unsupported data type"),
        ("fit_no_y", {"X": pd.DataFrame({"a": [1]})}, KeyError, "y"),
    ],
    ids=["predict-on-a-list", "predict-on-none", "fit-without-y"],
)
def test_errors_reach_the_caller(bound, method, arguments, error, text):
    model, state, store = bound
    if method == "fit_no_y":
        model = NoLabels()
        store.add_result(type(state)(value=model, func_stack=("main",), names={"m"}, line_no=1))
        method = "fit"
    frame = frame_of(model, method, **arguments)
    with pytest.raises(error, match=text):
        getattr(handlers, f"handle_model_{method}")(frame=frame, scan_results=store)
