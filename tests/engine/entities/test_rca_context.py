"""Records of captured datasets and models for a root-cause analysis, and the test context that
groups them: hash, equality, text form and the builders from a scan result."""

import pandas as pd
import pytest
from pydantic import ValidationError

from tamrix_helmsy.engine.entities.rca_config import TamrixDataset, TamrixModel, TamrixTestContext
from tamrix_helmsy.engine.entities.rca_config.rca_config import get_datastate
from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState
from tamrix_helmsy.engine.entities.test_config import EntityTest
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def frame(columns=("a", "b"), rows=3):
    return pd.DataFrame({c: range(rows) for c in columns})


def data(value=None, names=("df",), line=1, stack=("main",)):
    return DataframeState(value=frame() if value is None else value, names=set(names),
                          line_no=line, func_stack=tuple(stack))


def model(names=("clf",), line=12, **fields):
    return ModelState(value=Fitted(), names=set(names), line_no=line, func_stack=("main",),
                      **fields)


def scan(*states):
    result = CodeScannerResult()
    for state in states:
        result.add_result(state)
    return result


def entity_test(parameters, requires_features=False):
    return EntityTest.model_validate({
        "name": "scan_missing_data", "category": "general", "parameters": parameters,
        "number_of_datasets_required": 1, "number_of_models_required": 0,
        "description": "d", "feature_type": ["numerical"], "version": "1.0.0", "active": True,
        "requires_dataset_features": requires_features})


def test_package_offers_the_ten_records():
    import tamrix_helmsy.engine.entities.rca_config as package

    assert package.__all__ == [
        "TamrixDataset", "TamrixModel", "TamrixRCA", "TamrixRCATransitionOptions",
        "TamrixTestContext", "TamrixTests", "LineageTransitionOption", "RCAConfig",
        "RCARecommenderConfig", "TransitionCondition"]
    for name in package.__all__:
        assert getattr(package, name).__module__ == \
            "tamrix_helmsy.engine.entities.rca_config.rca_config"
    assert "get_datastate" not in package.__all__


@pytest.mark.parametrize("names, expected", [
    (("X",), {"X"}), (("X", "Y"), {"X,Y", "Y,X"}), ((), {""})], ids=["one", "two", "none"])
def test_dataset_name_joins_the_variable_names(names, expected):
    assert TamrixDataset.from_scanned_state(data(names=names)).name in expected


@pytest.mark.parametrize("column_filter, columns", [
    (None, ["c", "a", "b"]), (["b", "z", "a", "a"], ["a", "b"]), ([], [])],
    ids=["all-in-order", "sorted-intersection", "empty-filter"])
def test_dataset_columns(column_filter, columns):
    state = data(frame(("c", "a", "b")))
    record = TamrixDataset.from_scanned_state(state, column_filter=column_filter)
    assert record.columns == columns
    assert record.state is state and record.object_id == state.object_id and record.uri is None


def test_dataset_base_flag_hash_equality_and_text_form():
    state = data(names=("train_df",))
    plain = TamrixDataset.from_scanned_state(state)
    assert plain.base is False and TamrixDataset.from_scanned_state(state, is_base=False) == plain
    based = TamrixDataset.from_scanned_state(state, is_base=True)
    assert based.base is True and based != plain and hash(based) == hash(plain) + 1
    assert hash(plain) == hash(state.object_id)
    assert str(plain) == (f"name='train_df' object_id={state.object_id} uri=None base=False "
                          "config={} columns=['a', 'b']")
    assert "state" not in repr(plain)
    # A feature name that is not text fails the columns field.
    class Numbered(DataframeState):
        @property
        def features(self):
            return [0, 1]

    numbered = Numbered(value=frame(), names={"n"}, line_no=1, func_stack=("main",))
    with pytest.raises(ValidationError) as error:
        TamrixDataset.from_scanned_state(numbered)
    assert error.value.errors()[0]["loc"][0] == "columns"
    # A later assignment is kept as given.
    shared = ["a"]
    plain.columns = shared
    assert plain.columns is shared


def test_model_record_and_hash():
    state = model()
    record = TamrixModel.from_scanned_state(state)
    assert (record.name, record.trained, record.state) == ("clf", False, state)
    assert hash(record) == state.object_id
    assert TamrixModel.from_scanned_state(model(names=())).name == "AnonymousModel"
    record.object_id = None
    with pytest.raises(TypeError):
        hash(record)


def test_get_datastate():
    frame_state, model_state = data(), model()

    class Refusing:
        def get_dataframe_state_by_object_id(self, object_id):
            raise AssertionError("queried")

    assert get_datastate(None, Refusing()) is None
    result = scan(frame_state, model_state)
    assert get_datastate(model_state.object_id, result) is None
    found = get_datastate(frame_state.object_id, result)
    assert found.state is frame_state and found.base is False and found.columns == ["a", "b"]


def context(dataset=None, **fields):
    return TamrixTestContext(dataset=dataset or TamrixDataset.from_scanned_state(data()),
                             **fields)


def test_context_hash_and_equality_cover_the_data_members():
    base = data()
    left = context(TamrixDataset.from_scanned_state(base))
    right = context(TamrixDataset.from_scanned_state(base))
    assert left == right and hash(left) == hash(right)
    for other in (None, left.dataset, "text"):
        assert left != other
    right.child_context, right.base_features = left, ["a"]
    assert left == right
    right.entrypoint = "A"
    assert left != right and hash(left) == hash(right)
    right.entrypoint = None
    right.parent_contexts.add(context())
    assert left != right and hash(left) == hash(right)
    labelled = context(left.dataset, dataset_labels=TamrixDataset.from_scanned_state(data()))
    assert labelled != left


def test_context_equality_ends_on_cyclic_parent_links():
    state = data()
    first = context(TamrixDataset.from_scanned_state(state))
    second = context(TamrixDataset.from_scanned_state(state))
    first.parent_contexts.add(second)
    second.parent_contexts.add(first)
    twin_a = context(TamrixDataset.from_scanned_state(state))
    twin_b = context(TamrixDataset.from_scanned_state(state))
    twin_a.parent_contexts.add(twin_b)
    twin_b.parent_contexts.add(twin_a)
    assert first == twin_a
    assert first != context(TamrixDataset.from_scanned_state(state))


def test_context_text_form():
    base = TamrixDataset.from_scanned_state(data(names=("df",)))
    assert str(context(base)) == ("Base Dataset = df, Base Label Dataset = None, "
                                  "Comparison Dataset = None, Comparison Label Dataset = None, "
                                  "Model = None")
    labels = TamrixDataset.from_scanned_state(data(names=("y",)))
    full = context(base, dataset_labels=labels, comparison_dataset=base,
                   model=TamrixModel.from_scanned_state(model()))
    assert str(full) == (f"Base Dataset = df, Base Label Dataset = {labels}, "
                         "Comparison Dataset = df, Comparison Label Dataset = None, Model = clf")
    with pytest.raises(ValidationError) as error:
        TamrixTestContext(dataset=None)
    assert error.value.errors()[0]["loc"] == ("dataset",)


@pytest.mark.parametrize("parameters, requires, expected", [
    ({"features": ["a", "b"]}, True, ["a", "b"]),
    ({}, True, ["x", "y"]),
    ({"features": None}, True, ["x", "y"]),
    ({"features": ["a"]}, False, []),
], ids=["named-features", "all-features", "null-features", "not-required"])
def test_from_test_feature_list(parameters, requires, expected):
    base = data(pd.DataFrame({"x": [1], "y": [2]}))
    comparison = data(pd.DataFrame({"x": [1], "y": [2], "z": [3]}))
    result = scan(base, comparison)
    built = TamrixTestContext.from_test(
        entity_test({"dataset": base.object_id, "comparison_dataset": comparison.object_id,
              **parameters}, requires), result)
    assert built.base_features == expected
    if requires:
        assert built.dataset.columns is built.base_features
        assert built.comparison_dataset.columns is built.base_features
    else:
        assert built.dataset.columns == ["x", "y"]
        assert built.comparison_dataset.columns == ["x", "y", "z"]
    again = TamrixTestContext.from_test(
        entity_test({"dataset": base.object_id, "comparison_dataset": comparison.object_id,
              **parameters}, requires), result)
    assert again == built and hash(again) == hash(built) and again.dataset is not built.dataset


def test_from_test_model_and_missing_members():
    base, model_state, labels = data(), model(), data(names=("y",))
    result = scan(base, model_state, labels)
    built = TamrixTestContext.from_test(
        entity_test({"dataset": base.object_id, "model": model_state.object_id,
              "dataset_label": labels.object_id, "comparison_dataset": 12345}), result)
    assert built.model.name == "clf" and built.dataset_labels.state is labels
    assert built.comparison_dataset is None and built.comparison_dataset_labels is None
    assert TamrixTestContext.from_test(entity_test({"dataset": base.object_id}), result).model is None
    for parameters in ({}, {"dataset": None}, {"dataset": model_state.object_id}):
        with pytest.raises(ValidationError):
            TamrixTestContext.from_test(entity_test(parameters), result)


def test_model_test_contexts():
    train, labels = data(names=("X",)), data(names=("y",))
    valid = [data(names=(f"V{i}",)) for i in range(2)]
    valid_labels = [data(names=(f"v{i}",)) for i in range(2)]
    two = TamrixModel.get_test_contexts(model(training_dataset=train, training_labels=labels,
                                              validation_dataset=valid,
                                              validation_labels=valid_labels))
    assert [c.comparison_dataset.name for c in two] == ["V0", "V1"]
    assert two[0].model is two[1].model and two[0].dataset is not two[1].dataset
    assert len(TamrixModel.get_test_contexts(model(
        training_dataset=train, training_labels=labels, validation_dataset=valid,
        validation_labels=valid_labels[:1]))) == 1
    only = TamrixModel.get_test_contexts(model(training_dataset=train, training_labels=labels))
    assert len(only) == 1 and only[0].comparison_dataset is None
    assert TamrixModel.get_test_contexts(model(training_dataset=train, training_labels=labels,
                                               validation_dataset=valid)) == []
    assert TamrixModel.get_test_contexts(model()) == []
