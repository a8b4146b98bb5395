"""The type registries, state creation and the package's exports."""

import logging

import numpy as np
import pandas as pd
import pydantic
import pytest


@pytest.fixture
def empty_registries(scanner):
    """Both registries emptied for one test and refilled afterwards."""
    saved = [
        (factory, dict(factory.registry))
        for factory in (scanner.DataStateFactory, scanner.AgentStateFactory)
    ]
    for factory, _ in saved:
        factory.registry.clear()
    yield scanner
    for factory, entries in saved:
        factory.registry.clear()
        factory.registry.update(entries)


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def test_package_loads_both_registries_in_order(scanner):
    assert scanner.__all__ == [
        "AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory",
        "DataStateType", "DataframeState", "FunctionMapping", "ModelDataset", "ModelState",
        "State", "AgentStateFactory", "UnstructuredState", "StateFactory",
    ]
    data_types = scanner.DataStateFactory.registered_types()
    assert data_types[:3] == [pd.DataFrame, pd.Series, np.ndarray]
    polars = pytest.importorskip("polars")
    assert data_types[3:6] == [polars.Series, polars.DataFrame, polars.LazyFrame]
    agent_names = [t.__name__ for t in scanner.AgentStateFactory.registered_types()]
    assert agent_names == ["AbstractAgent", "CompiledStateGraph"]
    data_types.append(int)
    assert int not in scanner.DataStateFactory.registered_types()


def test_registration_creation_and_membership(empty_registries, caplog):
    scanner = empty_registries
    factory = scanner.DataStateFactory
    assert factory.registered_types() == [] and not factory.in_registry(pd.DataFrame())
    with caplog.at_level(logging.WARNING):
        assert factory.create_datastate(value=[1], line_no=1) is None
    assert caplog.messages == [f"Datastate for {list} does not exist in the registry"]

    from tamrix_helmsy.engine.entities.scanner.datastate_objects import (
        DataframeState,
        NumpyArrayState,
    )

    assert factory.register(pd.DataFrame)(DataframeState) is DataframeState
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        factory.register(pd.DataFrame)(NumpyArrayState)
    assert caplog.messages == [
        f"Registered class for {pd.DataFrame} already exists. Replacing it with {NumpyArrayState}"
    ]
    factory.register(pd.DataFrame)(DataframeState)
    assert factory.registered_types() == [pd.DataFrame]

    class Sub(pd.DataFrame):
        pass

    state = factory.create_datastate(value=Sub({"a": [1]}), line_no=4, names={"s"})
    assert type(state) is DataframeState and state.names == {"s"} and factory.in_registry(Sub())
    assert not factory.in_registry(pd.DataFrame)  # a class is no instance of itself
    assert scanner.AgentStateFactory.registered_types() == []
    with pytest.raises(KeyError):
        factory.create_datastate(line_no=1)
    with pytest.raises(pydantic.ValidationError):
        factory.create_datastate(value=pd.DataFrame())


def test_agent_registry_warns_with_its_own_name(empty_registries, caplog):
    with caplog.at_level(logging.WARNING):
        assert empty_registries.AgentStateFactory.create_agentstate(value=3, line_no=1) is None
    assert caplog.messages == [f"Agent state for {int} does not exist in the registry"]


def test_create_state_picks_the_kind(scanner):
    factory = scanner.StateFactory(
        tuple(scanner.DataStateFactory.registered_types()),
        tuple(scanner.AgentStateFactory.registered_types()),
    )
    frame = factory.create_state(value=pd.DataFrame({"a": [1]}), lineno=7, func_stack=("main",))
    assert type(frame).__name__ == "DataframeState" and frame.line_no == 7 and frame.node is None
    model = factory.create_state(value=Fitted(), lineno=2, func_stack=())
    assert isinstance(model, scanner.ModelState)
    assert model.training_dataset is None and model.validation_dataset == []
    for value in (3, "text", None):
        state = factory.create_state(value=value, lineno=5, func_stack=())
        assert type(state) is scanner.UnstructuredState and state.value is value
        assert state.library_used is None and list(state.model_dump())[-1] == "library_used"


def test_create_state_follows_the_factory_types_not_the_registries(scanner, caplog):
    frame = pd.DataFrame({"a": [1]})
    bare = scanner.StateFactory((), ())
    assert type(bare.create_state(frame, 1, ())) is scanner.UnstructuredState
    unknown = scanner.StateFactory((list,), ())
    with caplog.at_level(logging.WARNING):
        assert unknown.create_state([1], 1, ()) is None

    class FittedFrame(pd.DataFrame, Fitted):
        pass

    both = scanner.StateFactory((pd.DataFrame,), ())
    assert isinstance(both.create_state(FittedFrame({"a": [1]}), 1, ()), scanner.AbstractDataState)


def test_model_states(scanner, frame_state):
    assert isinstance(Fitted(), scanner.ClassifierProtocol)

    class FitOnly:
        def fit(self, x, y):
            return self

    assert not isinstance(FitOnly(), scanner.ClassifierProtocol)
    with pytest.raises(pydantic.ValidationError):
        scanner.ModelState(value=FitOnly(), line_no=1)
    first, second = scanner.ModelState(value=Fitted(), line_no=1), scanner.ModelState(
        value=Fitted(), line_no=1
    )
    first.validation_dataset.append(frame_state())
    assert second.validation_dataset == []
    assert list(scanner.ModelState.model_fields)[:6] == [
        "parent", "children", "training_dataset", "training_labels", "validation_dataset",
        "validation_labels",
    ]


def test_model_state_metadata(scanner, frame_state):
    model = scanner.ModelState(value=Fitted(), line_no=1, names={"clf", "b"})
    meta = model.metadata_json()
    assert list(meta) == ["id", "object_id", "model", "variable_names", "training_dataset",
                          "validation_datasets"]
    assert meta["variable_names"] == ["b", "clf"] and meta["model"] == str(model.value)
    assert meta["training_dataset"] == {"features": None, "labels": None}
    assert meta["validation_datasets"] == []

    train, empty = frame_state(), frame_state(pd.DataFrame({"x": []}))
    model.training_dataset, model.training_labels = train, empty
    model.validation_dataset.extend([frame_state(), frame_state(), frame_state()])
    model.validation_labels.extend([frame_state(), frame_state()])
    meta = model.metadata_json()
    assert meta["training_dataset"] == {"features": str(train.state_id), "labels": None}
    assert len(meta["validation_datasets"]) == 2
    assert meta["validation_datasets"][0]["labels"] == str(model.validation_labels[0].state_id)


def test_other_states_answer_with_their_dump(scanner):
    state = scanner.UnstructuredState(value=3, line_no=1, names={"n"})
    meta = state.metadata_json()
    assert meta["names"] == {"n"} and meta["state_id"] == state.state_id and meta["value"] == 3
