"""Hand-built states for the scan-result store: no code is scanned."""

import pandas as pd
import pytest


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


@pytest.fixture
def store():
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult

    return CodeScannerResult()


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
