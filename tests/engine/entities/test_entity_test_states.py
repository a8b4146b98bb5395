"""Test configurations bound to captured states and ranked against a hand-built scan result."""

import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.test_config import EntityTest

scanner = pytest.importorskip("tamrix_helmsy.engine.entities.scanner")
scan_results = pytest.importorskip("tamrix_helmsy.engine.implementations.scanner")


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def frame(names=("df",), rows=3, line_no=4):
    return scanner.DataframeState(value=pd.DataFrame({"x": range(rows)}), names=set(names),
                                  func_stack=("main",), line_no=line_no)


def make(category="general", datasets=1, models=0, **parameters):
    return EntityTest.model_validate({
        "name": "t", "category": category, "parameters": parameters or {"dataset": None},
        "number_of_datasets_required": datasets, "number_of_models_required": models,
        "description": "d", "feature_type": ["numerical"], "version": "1.0.0", "active": True,
        "metadata": {"note": 1}})


def result_with(*states):
    result = scan_results.CodeScannerResult()
    for state in states:
        result.add_result(state)
    return result


def test_update_parameters_binds_a_state_and_records_its_capture():
    test = make()
    first, second = frame(), frame(names=("b",), line_no=9)
    test.update_parameters(first, "dataset")
    test.update_parameters(second, "dataset")
    assert test.parameters == {"dataset": second.object_id}
    assert test.metadata == {"note": 1, "parameters": {"dataset": {
        "names": ["b"], "line_no": 9, "state_id": str(second.state_id)}}}
    test.metadata["parameters"] = "broken"
    with pytest.raises(TypeError):
        test.update_parameters(first, "comparison_dataset")
    assert test.parameters["comparison_dataset"] == first.object_id


def test_create_entity_copies_the_template():
    template = make()
    state = frame()
    made = template.create_entity(state, ["x"])
    assert made.parameters == {"dataset": state.object_id, "features": ["x"]}
    assert made.metadata == {"parameters": {"dataset": {
        "names": ["df"], "line_no": 4, "state_id": str(state.state_id)}}}
    assert template.parameters == {"dataset": None} and template.metadata == {"note": 1}
    unbound = make(model=None)
    copy = unbound.create_entity(state, ["x"])
    assert copy is not unbound and copy.to_json() == unbound.to_json()


def model_with_data():
    training, labels, validation = frame(), frame(names=("y",)), frame(names=("v",))
    model = scanner.ModelState(value=Fitted(), line_no=7, training_dataset=training,
                               training_labels=labels)
    model.validation_labels.append(validation)
    return model, training, labels, validation


@pytest.mark.parametrize(
    "category, datasets, models, dataset, rank",
    [("model", 1, 0, "none", 1), ("general", 1, 1, "none", 2),
     ("general", 1, 0, "validation_labels", 3), ("general", 0, 0, "training", 4),
     ("general", 1, 0, "other", 4), ("univariate", 1, 0, "training", 4)],
    ids=["model", "needs-a-model", "model-validation-labels", "no-datasets-needed",
         "unrelated-data", "other-category"],
)
def test_rank(category, datasets, models, dataset, rank):
    model, training, labels, validation = model_with_data()
    ids = {"none": None, "training": training.object_id, "validation_labels":
           validation.object_id, "other": frame().object_id}
    test = make(category, datasets, models, dataset=ids[dataset])
    assert test.get_test_rank(result_with(training, model)) == rank
    assert test.get_test_rank(result_with()) == rank


def test_availability_edge_cases():
    model, training, labels, validation = model_with_data()
    # A parameter holding None matches a model without training labels.
    bare = scanner.ModelState(value=Fitted(), line_no=1, training_dataset=training)
    assert make(dataset=None).has_train_validation_dataset(result_with(bare))
    # Training data without rows contributes None in place of its identity.
    empty = frame(rows=0)
    no_rows = scanner.ModelState(value=Fitted(), line_no=1, training_dataset=empty,
                                 training_labels=labels)
    assert not make(dataset=empty.object_id).has_train_validation_dataset(result_with(no_rows))
    assert make(dataset=None).get_test_rank(result_with()) == 4
    ranked = make(dataset=training.object_id)
    assert ranked.get_test_rank(result_with()) == 4
    assert ranked.get_test_rank(result_with(model)) == 4
    assert ranked.create_entity(training, []).get_test_rank(result_with(model)) == 4
