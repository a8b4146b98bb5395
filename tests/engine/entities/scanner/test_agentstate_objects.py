"""Agent states of pydantic-ai agents and compiled LangGraph graphs, on offline peers only."""

import pytest


def test_pydantic_agent_state_reads_the_live_agent(scanner, monkeypatch):
    pydantic_ai = pytest.importorskip("pydantic_ai")
    from pydantic_ai import models
    from pydantic_ai.models.test import TestModel

    monkeypatch.setattr(models, "ALLOW_MODEL_REQUESTS", False)
    agent = pydantic_ai.Agent(TestModel(), system_prompt="Check the data.")

    @agent.tool_plain
    def row_count() -> int:
        return 3

    factory = scanner.StateFactory((), tuple(scanner.AgentStateFactory.registered_types()))
    state = factory.create_state(agent, 4, ("main",))
    assert isinstance(state, scanner.AbstractAgentState)
    assert type(state).__name__ == "PydanticAgentState"
    assert state.system_prompt is agent._system_prompts
    assert state.tools == agent.toolsets and state.model is agent.model
    assert agent.run_sync("How many rows?").output  # the offline model answers
    assert state.metadata_json()["value"] is agent


def test_langgraph_state(scanner):
    pytest.importorskip("langgraph")
    from typing import TypedDict

    from langgraph.graph import END, START, StateGraph

    class Counter(TypedDict):
        n: int

    graph = StateGraph(Counter)
    graph.add_node("inc", lambda s: {"n": s["n"] + 1})
    graph.add_edge(START, "inc")
    graph.add_edge("inc", END)
    compiled = graph.compile()

    state = scanner.AgentStateFactory.create_agentstate(value=compiled, line_no=2)
    assert type(state).__name__ == "LangchainAgentState"
    assert state.tools == [] and state.system_prompt is None and state.model is None
    assert compiled.invoke({"n": 1}) == {"n": 2}
    with pytest.raises(TypeError, match="abstract"):
        scanner.AbstractAgentState(value=compiled, line_no=1)
