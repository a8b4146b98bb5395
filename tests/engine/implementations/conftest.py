"""Hand-built captured states and a telemetry sink that records its events, for the engine
implementation tests."""

import pandas as pd
import pytest


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


@pytest.fixture
def make():
    """make(kind, value=None, stack=("main",), names=(), line=1, parents=(), **fields)."""
    from tamrix_helmsy.engine.entities import scanner

    classes = {
        "data": scanner.DataframeState,
        "model": scanner.ModelState,
        "other": scanner.UnstructuredState,
    }

    def build(kind="data", value=None, stack=("main",), names=(), line=1, parents=(), **fields):
        if kind == "agent":
            from tamrix_helmsy.engine.entities.scanner.agentstate_objects import (
                PydanticAgentState,
            )
            from pydantic_ai import Agent
            from pydantic_ai.models.test import TestModel

            cls, value = PydanticAgentState, value or Agent(TestModel())
        else:
            cls = classes[kind]
        if value is None:
            value = {"data": lambda: pd.DataFrame({"x": [1, 2]}), "model": Fitted,
                     "other": object}[kind]()
        state = cls(value=value, func_stack=tuple(stack), names=set(names), line_no=line,
                    state_name=next(iter(names), None), **fields)
        for parent in parents:
            state.parent.add(parent)
            parent.children.add(state)
        return state

    return build


@pytest.fixture
def make_state(make):
    """make_state(value=None, kind="data", names=("df",), **fields): `make` with the value first
    and a variable name by default."""

    def build(value=None, kind="data", names=("df",), **fields):
        return make(kind, value, names=names, **fields)

    return build


@pytest.fixture
def telemetry():
    """A telemetry sink that keeps every event it receives."""
    from tamrix_helmsy.engine.telemetry.base_telemetry import BaseTelemetry

    class Recorder(BaseTelemetry):
        def __init__(self):
            self.events = []

        def event(self, event_type, label):
            self.events.append((event_type, label))

    return Recorder()
