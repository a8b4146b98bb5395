"""The scan-result contract, the scanner contracts and the scan-error record."""

import pandas as pd
import pytest

import tamrix_helmsy.engine.interfaces.scanner as package
from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState
from tamrix_helmsy.engine.interfaces.scanner.scan_results import (
    AbstractCodeScannerResult,
    exception_to_json,
)

ABSTRACT = [
    "values", "scan_errors", "get_model_state", "get_dataframe_state",
    "get_state_by_id_and_func_stack", "get_best_state_by_id_and_func_stack",
    "get_parent_or_existing_state", "get_states_by_object_id", "list_states", "list_dataframes",
    "list_models", "get_dataframe_state_by_object_id", "get_model_state_by_object_id",
    "get_models", "get_dataframes", "create_full_lineage_graph",
]


def implementation(models=(), leave_out=None):
    body = {name: (lambda self, *a, **k: None) for name in ABSTRACT if name != leave_out}
    body["values"] = property(lambda self: [])
    body["scan_errors"] = property(lambda self: None)
    body["get_models"] = lambda self: list(models)
    if leave_out in ("values", "scan_errors", "get_models"):
        del body[leave_out]
    return type("Result", (AbstractCodeScannerResult,), body)


def test_package_exports():
    assert package.__all__ == ["AbstractCodeScanner", "AbstractCodeScannerResult",
                               "AbstractCodeTracer", "ScanExceptionDict"]
    assert not hasattr(package, "exception_to_json")


@pytest.mark.parametrize("name", ABSTRACT)
def test_every_abstract_operation_is_required(name):
    with pytest.raises(TypeError, match="abstract"):
        implementation(leave_out=name)()


def test_scanner_contracts_are_abstract():
    for contract, operation in ((package.AbstractCodeScanner, "scan_code"),
                                (package.AbstractCodeTracer, "scan")):
        with pytest.raises(TypeError, match="abstract"):
            type("Partial", (contract,), {})()
        complete = type("Complete", (contract,), {operation: lambda self, *a, **k: "done"})()
        assert getattr(complete, operation)("x = 1", scan_globals={}) == "done"


def test_imports_and_candidate_defaults():
    result = implementation()()
    assert result.imports == ""
    result.imports = "import pandas as pd"
    assert result.imports == "import pandas as pd"
    first = result.candidate_test_states
    first.append(1)
    assert result.candidate_test_states == [] and result.debug_candidate_test_states == []
    assert result.training_validation_common_ancestors == set()


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def frame(rows=2, *parents):
    state = DataframeState(value=pd.DataFrame({"x": range(rows)}), line_no=1)
    for parent in parents:
        state.parent.add(parent)
    return state


def test_common_ancestors_of_training_and_validation_data():
    root, label_root = frame(), frame()
    train, valid, other_valid = frame(2, root), frame(2, root), frame(2, frame())
    model = ModelState(value=Fitted(), line_no=1, training_dataset=train,
                       validation_dataset=[valid, other_valid],
                       training_labels=frame(2, label_root), validation_labels=[frame(2, label_root)])
    same = ModelState(value=Fitted(), line_no=1, training_dataset=train, validation_dataset=[train])
    no_training = ModelState(value=Fitted(), line_no=1, validation_dataset=[valid])
    empty_training = ModelState(value=Fitted(), line_no=1, training_dataset=frame(0, root),
                                validation_dataset=[valid])
    result = implementation([model, same, no_training, empty_training])()
    assert result.training_validation_common_ancestors == {root, label_root, train}


def raise_in(depth):
    if depth == 0:
        raise KeyError("missing")
    raise_in(depth - 1)


def test_exception_records():
    fresh = exception_to_json(ValueError(""))
    assert fresh == {"type": "ValueError", "message": "", "filename": None, "line_number": None,
                     "traceback": None}
    try:
        raise_in(3)
    except KeyError as error:
        caught = error
    innermost = exception_to_json(caught)
    assert list(innermost) == ["type", "message", "filename", "line_number", "traceback"]
    assert innermost["type"] == "KeyError" and innermost["message"] == "'missing'"
    assert innermost["filename"] == __file__
    assert innermost["line_number"] == raise_in.__code__.co_firstlineno + 2
    assert innermost["traceback"].endswith("KeyError: 'missing'\n")
    assert "\n\n" in innermost["traceback"]

    outermost = exception_to_json(caught, lambda frame: False)
    assert outermost["line_number"] == caught.__traceback__.tb_lineno
    assert outermost["traceback"] == innermost["traceback"]

    calls = []

    def first_two(frame):
        calls.append(frame)
        return len(calls) <= 2

    stopped = exception_to_json(caught, first_two)
    assert len(calls) == 3 and stopped["line_number"] == raise_in.__code__.co_firstlineno + 3
