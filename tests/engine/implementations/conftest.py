"""Hand-built captured states, the code scanner's capture targets and a telemetry sink that
records its events, for the engine implementation tests."""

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


# --- capture targets of the code scanner (shared with the scanner's tests) --------------------


@pytest.fixture(scope="session")
def default_qnames():
    """The default capture targets, computed once per run (astroid parses the data libraries)."""
    from tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils import (
        get_default_qnames,
    )

    return frozenset(get_default_qnames())


@pytest.fixture
def capture_file(isolated_user_dirs):
    """capture_targets.yml in the test's own per-user data folder (not created)."""
    return isolated_user_dirs / "data" / "tamrix_helmsy" / "capture_targets.yml"


@pytest.fixture
def seeded_capture_targets(capture_file, default_qnames):
    """The per-user capture-target file holding the default names, as a first scan leaves it."""
    import yaml

    capture_file.parent.mkdir(parents=True, exist_ok=True)
    capture_file.write_text(yaml.safe_dump(set(default_qnames), default_flow_style=False))
    return default_qnames
