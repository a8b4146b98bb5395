import re

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.models as models
import tamrix_helmsy.core.models.model as model_module
from tamrix_helmsy.core.models import (BaseModel, DefaultLogisticRegression,
                                       DefaultRandomForestClassifier, Model, PrecalculatedModel)

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(60, 3)
    return X, (X[:, 0] > 0.5).astype(int)


class Plain:
    """A fitted model without a score member."""

    def predict(self, X):
        return np.ones(len(X), dtype=int)


def test_package_and_protocols():
    assert models.__all__ == ["BaseModel", "DefaultLogisticRegression",
                              "DefaultRandomForestClassifier", "Model", "PrecalculatedModel"]
    assert [c.NAME for c in (Model, DefaultRandomForestClassifier, DefaultLogisticRegression)] == [
        "UserModel", "RandomForest", "LogisticRegression"]
    assert BaseModel.__bases__ == (object,) and BaseModel.NAME == "BaseModel"
    assert PrecalculatedModel.NAME == "Precalculated"
    assert isinstance(Plain(), model_module.ClassifierProtocol) is False
    assert not isinstance(Plain(), model_module.ScorerProtocol)


def test_labels():
    first, second = DefaultRandomForestClassifier(), DefaultRandomForestClassifier()
    assert re.fullmatch("RandomForest_" + UUID, first.model_label)
    assert first.model_label != second.model_label
    assert Model(model_fitted=Plain(), model_label="").model_label == ""
    base = BaseModel()
    assert base.model_label.startswith("BaseModel_")
    assert base.model_architecture is None and base.model_fitted is None

    class Custom(BaseModel):
        NAME = "Custom"

    assert Custom().model_label.startswith("Custom_")


def test_constructor_arguments():
    with pytest.raises(TypeError):
        BaseModel(Plain())
    architecture = Plain()
    assert Model(architecture).model_architecture is architecture
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model()
    forest = DefaultRandomForestClassifier(n_estimators=5).model_architecture
    assert forest.get_params()["n_estimators"] == 100
    assert {k: forest.get_params()[k] for k in ("min_samples_leaf", "max_features", "max_depth",
                                                "n_jobs", "oob_score", "random_state")} == {
        "min_samples_leaf": 3, "max_features": 0.5, "max_depth": 30, "n_jobs": -1,
        "oob_score": False, "random_state": 4}
    regression = DefaultLogisticRegression().model_architecture
    assert (regression.random_state, regression.max_iter) == (4, 1000)


def test_fitted_model_only():
    fitted = Plain()
    wrapper = Model(model_fitted=fitted)
    assert wrapper.fit([[1]], [1]) is wrapper
    assert wrapper.model_fitted is fitted and not wrapper.has_model_fit_run and wrapper.isfitted
    assert wrapper.predict([[1], [2]]).tolist() == [1, 1]
    # No score member: the accuracy of the wrapper's own predictions.
    assert wrapper.score([[1], [2], [3], [4]], [1, 0, 1, 1]) == 0.75


def test_fit_lifecycle(data):
    X, y = data
    wrapper = DefaultLogisticRegression()
    assert not wrapper.isfitted
    with pytest.raises(ValueError, match="^Model not fitted$"):
        wrapper.predict(X)
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        wrapper.score(X, y)
    assert wrapper.fit(X, y) is wrapper
    assert wrapper.isfitted and wrapper.has_model_fit_run
    assert wrapper.model_fitted is wrapper.model_architecture
    assert wrapper.score(X, y) == wrapper.model_fitted.score(X, y)


def test_failing_fit_changes_nothing():
    class Broken:
        def fit(self, X, y):
            raise RuntimeError("boom")

    wrapper = Model(Broken())
    with pytest.raises(RuntimeError, match="boom"):
        wrapper.fit([[1]], [1])
    assert wrapper.model_fitted is None and not wrapper.has_model_fit_run


@pytest.fixture
def precalculated():
    table = pd.DataFrame({"a": [1, 1, 2, 3], "b": [5, 5, 6, 7], "p": [0, 1, 0, np.nan]},
                         index=[7, 8, 9, 10])
    return PrecalculatedModel(table, "p")


def test_precalculated_state(precalculated):
    assert precalculated.features.index.tolist() == [0, 1, 2, 3]
    assert precalculated.isfitted and not precalculated.has_model_fit_run
    assert precalculated.model_fitted is precalculated
    assert precalculated.fit(None, None) is precalculated and not precalculated.has_model_fit_run


def test_precalculated_predict(precalculated):
    result = precalculated.predict(pd.DataFrame({"a": [2, 1], "b": [6, 5]}, index=[10, 20]))
    assert result.name == "p" and result.index.tolist() == [0, 1]
    assert result.tolist() == [0, 1]  # the last of the repeated (1, 5) rows wins
    assert precalculated.predict(np.array([[1, 5]])).tolist() == [1]  # stored column names
    assert precalculated.predict(pd.DataFrame({"a": [2]})).tolist() == [0]  # fewer columns
    assert precalculated.predict(pd.DataFrame({"a": [], "b": []})).empty
    assert precalculated.score(pd.DataFrame({"a": [1, 2], "b": [5, 6]}), [1, 1]) == 0.5


@pytest.mark.parametrize("query", [pd.DataFrame({"a": [9], "b": [5]}),
                                   pd.DataFrame({"a": [3], "b": [7]})],
                         ids=["unknown-row", "stored-prediction-missing"])
def test_precalculated_predict_missing(precalculated, query):
    with pytest.raises(ValueError, match=r"^Attempt to predict for non-precalculated value\(s\)\.$"):
        precalculated.predict(query)
