"""Adapters of users' metric functions to the library's keywords."""
import warnings

import numpy as np
import pytest

from tamrix_helmsy.core.metrics import custom_metrics as cm


def test_custom_metric_warns_where_it_is_applied_and_returns_the_function():
    def mine(pred, label):
        return 1.0

    with pytest.warns(DeprecationWarning, match="^This function is deprecated.$") as record:
        decorated = cm.custom_metric(mine)
    assert decorated is mine
    assert record[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert decorated(1, 2) == 1.0


def test_adapters_map_the_library_keywords_and_drop_the_others():
    @cm.prediction_values("y_hat")
    @cm.actual_values("y_true")
    def agreement(y_hat, y_true, strict=False):
        """How often the predictions are right."""
        return float(np.mean(np.asarray(y_hat) == np.asarray(y_true))), strict

    assert agreement.__name__ == "agreement" and agreement.__doc__.startswith("How often")
    given = {"pred": [1, 0, 1, 1], "label": [1, 0, 0, 1], "data": "dropped"}
    assert agreement(**given) == (0.75, False)
    assert set(given) == {"pred", "label", "data"}  # the caller's mapping stays as it was
    # The mapped value wins over one given under the target name.
    assert agreement(pred=[1], label=[1], y_true=[0]) == (1.0, False)

    @cm.data_values("frame")
    def keywords(frame, **rest):
        return frame, rest

    assert keywords(data=1, other=2) == (1, {"other": 2})

    @cm.positive_outcome("missing_name")
    def strict(pred):
        return pred

    assert strict(pred=3, positive_outcome_label=1) == 3  # an undeclared target is dropped
    with pytest.raises(TypeError):
        strict(positive_outcome_label=1)


@pytest.mark.parametrize("decorator, keyword", [
    (cm.protected_values, "protected"), (cm.negative_outcome, "negative_outcome_label"),
    (cm.privileged_class, "privileged"), (cm.unprivileged_class, "unprivileged")])
def test_every_named_adapter_maps_its_keyword(decorator, keyword):
    @decorator("value")
    def f(value):
        return value

    assert f(**{keyword: 7}) == 7
