"""Hand-built captured states and a telemetry sink that records its events, shared by the
recommender, built-in test and runner tests."""

import pandas as pd
import pytest


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


@pytest.fixture
def make_state():
    """make_state(value=None, kind="data", names=("df",), line=1, parents=(), **fields)."""
    from tamrix_helmsy.engine.entities import scanner

    def build(value=None, kind="data", names=("df",), line=1, parents=(), **fields):
        cls = {"data": scanner.DataframeState, "model": scanner.ModelState,
               "other": scanner.UnstructuredState}[kind]
        if value is None:
            value = {"data": lambda: pd.DataFrame({"x": [1, 2]}), "model": Fitted,
                     "other": object}[kind]()
        state = cls(value=value, func_stack=("main",), names=set(names), line_no=line,
                    state_name=next(iter(names), None), **fields)
        for parent in parents:
            state.parent.add(parent)
            parent.children.add(state)
        return state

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
