import dataclasses
import json

import pytest

from tamrix_helmsy.core.biasparams import BiasParams

FIELDS = ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]


def test_is_a_plain_dataclass_with_text_annotations():
    assert [f.name for f in dataclasses.fields(BiasParams)] == FIELDS
    assert BiasParams.__annotations__ == {
        "protected": "str | None",
        "privileged": "Any | None",
        "unprivileged": "Any | None",
        "positive_outcome_label": "Any",
        "negative_outcome_label": "Any",
    }
    assert (BiasParams.__module__, BiasParams.__qualname__) == ("tamrix_helmsy.core.biasparams", "BiasParams")
    assert BiasParams.__bases__ == (object,)


def test_construction_equality_mutation_and_hashing():
    by_position = BiasParams("sex", "m", "f", 1, 0)
    by_keyword = BiasParams(**dict(zip(FIELDS, ["sex", "m", "f", 1, 0])))
    assert by_position == by_keyword
    assert repr(by_position) == (
        "BiasParams(protected='sex', privileged='m', unprivileged='f', "
        "positive_outcome_label=1, negative_outcome_label=0)"
    )
    by_keyword.privileged = "x"
    assert by_position != by_keyword
    assert BiasParams(None, None, None, None, None).negative_outcome_label is None
    with pytest.raises(TypeError, match="unhashable"):
        {by_position}
    assert by_position.__eq__(("sex", "m", "f", 1, 0)) is NotImplemented


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"protected": "a", "privileged": 1, "unprivileged": 0, "positive_outcome_label": 1}, "negative_outcome_label"),
        (dict(zip(FIELDS, range(5)), extra=1), "unexpected keyword argument 'extra'"),
    ],
    ids=["missing-field", "unknown-field"],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        BiasParams(**kwargs)


def test_asdict_and_json_keep_field_order():
    from tamrix_helmsy.core.config import DataclassEnhancedJSONEncoder

    params = BiasParams("sex", ["m"], ["f"], 1, 0)
    assert list(dataclasses.asdict(params)) == FIELDS
    assert list(json.loads(json.dumps(params, cls=DataclassEnhancedJSONEncoder))) == FIELDS
