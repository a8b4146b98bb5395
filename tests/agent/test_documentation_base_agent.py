"""The documentation agent: two sub-agents over one model, their prompts and instructions, one
section or both at once, and the blocking run."""

import asyncio
import json

import pandas as pd
import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai.messages import ModelRequest, ModelResponse, ToolCallPart, UserPromptPart  # noqa: E402,E501
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from tamrix_helmsy.agent import documentation_base_agent as base  # noqa: E402
from tamrix_helmsy.agent.prompts import get_prompt  # noqa: E402
from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

TECHNICAL_PROMPT = (
    "\n        Focus on reviewing:\n            - Data transformations\n    - Job schedules"
    "\n\n        Generate documentation for the above focus areas."
    "\n\n        Remember to keep all comments on the areas stated above.\n        ")


def scripted(seen, answer=lambda prompt: {"documentation": "doc of " + prompt.split("- ")[1]}):
    """A model that records (user prompt, instructions) of every request and answers with the
    output tool; `answer` may raise."""

    def respond(messages, info):
        request = next(m for m in messages if isinstance(m, ModelRequest))
        prompt = next(p.content for p in request.parts if isinstance(p, UserPromptPart))
        seen.append((prompt, request.instructions))
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, answer(prompt))])

    return FunctionModel(respond)


class Scripted(base.AbstractDocumentationAgent):
    model = None
    calls = []

    def get_model(self, api_key, model_name, settings):
        Scripted.calls.append((api_key, model_name, settings))
        return Scripted.model

    def get_default_model_name(self):
        return "default-model"


@pytest.fixture
def seen():
    seen = []
    Scripted.model, Scripted.calls = scripted(seen), []
    return seen


def frame_state(name, line_no):
    return DataframeState(value=pd.DataFrame({name: [1.5, 2.5]}), names={name}, line_no=line_no,
                          func_stack=("m",))


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def scan_of(*states):
    scan = CodeScannerResult()
    for state in states:
        scan.add_result(state)
    return scan


def lineage_scan():
    """a -> b -> c, a lone frame d, and a model trained on b: a, c, d and the model are listed."""
    a, b, c, d = (frame_state(n, i) for i, n in enumerate("abcd", 1))
    b.parent.add(a), a.children.add(b), c.parent.add(b), b.children.add(c)
    model = ModelState(value=Fitted(), line_no=5, training_dataset=b)
    b.children.add(model)
    return scan_of(a, b, c, d, model), [a, c, d, model]


def test_construction(seen):
    agent = Scripted("key-1", temperature=0.3)
    assert Scripted.calls == [("key-1", "default-model", {"temperature": 0.3})]
    for sub in (agent.technical_agent, agent.business_agent):
        assert sub.model is Scripted.model
        assert sub._system_prompts == (get_prompt("documentation_system_prompt"),)
        assert sub._max_output_retries == base.MAX_AGENT_RETRIES == 2
        assert sub.output_type is base.DocumentationBuilderOutput
    assert agent.technical_agent is not agent.business_agent
    given = Scripted("k", model_name="m", system_prompt="be brief", max_query_retries=0)
    assert Scripted.calls[-1][1] == "m"
    assert given.business_agent._system_prompts == ("be brief",)
    assert given.business_agent._max_output_retries == 0
    Scripted("k", model_name="", system_prompt="")
    assert Scripted.calls[-1][1] == "default-model"
    with pytest.raises(TypeError):
        base.AbstractDocumentationAgent("k")


def test_output_records():
    schema = base.DocumentationBuilderOutput.model_json_schema()
    assert schema["description"] == (
        "Output model for individual documentation section builders.\n\n"
        "Used by sub-agents to return focused documentation for a specific\n"
        "aspect (technical or business) of the code.\n\n"
        "Attributes:\n    documentation: The generated documentation text for a specific section.")
    assert list(base.DocumentationOutput.model_fields) == ["technical", "business"]
    deps = base.DocumentationDeps(code="x", scan_results=None)
    assert deps == base.DocumentationDeps("x", None) and "code='x'" in repr(deps)


def test_a_section_carries_its_focus_the_code_and_the_metadata(seen):
    agent = Scripted("k")
    scan, listed = lineage_scan()
    deps = base.DocumentationDeps(code="y = 1", scan_results=scan)
    technical = asyncio.run(agent.technical_query_tool(deps=deps))
    business = asyncio.run(agent.business_query_tool(deps=deps))
    assert technical == base.DocumentationBuilderOutput(documentation="doc of Data transformations\n    ")
    assert business.documentation.startswith("doc of High level summary of the pipeline.This")
    (technical_prompt, instructions), (business_prompt, _) = seen
    assert technical_prompt == TECHNICAL_PROMPT
    assert business_prompt.splitlines()[2:5] == [
        "            - High level summary of the pipeline.This should be few sentences "
        "summarizing what the code is aiming to do.Try to include the a few words on the inputs "
        "used and the outputs produced in business terms.",
        "    - Plain-English explanations of code functionality",
        "    - Business logic and rules"]
    metadata = json.dumps([s.metadata_json() for s in listed], indent=2)
    assert instructions.startswith("The user's code is \n y = 1.\n")
    assert instructions.endswith("\n            Metadata from code scan:\n            " + metadata)
    ctx = type("Ctx", (), {"deps": deps})()
    assert agent.add_metadata(ctx) == (
        "\n            Metadata from code scan:\n            " + metadata + "\n")


@pytest.mark.parametrize("states", [(), "intermediate"], ids=["no-state", "only-intermediate"])
def test_metadata_without_a_listed_state(states):
    if states:
        a, b, c = (frame_state(n, i) for i, n in enumerate("abc", 1))
        b.parent.add(a), b.children.add(c)
        states = (b,)
    ctx = type("Ctx", (), {"deps": base.DocumentationDeps("", scan_of(*states))})()
    assert Scripted.add_metadata(None, ctx) == "\nMetadata from code scan:\n[]\n"


def failing_on(section):
    def answer(prompt):
        if section in prompt:
            raise ValueError(f"no {section}")
        return {"documentation": "fine"}
    return answer


@pytest.mark.parametrize("fails, technical, business", [
    ("Data transformations", "Error generating section: ValueError: no Data transformations",
     "fine"),
    ("Business logic", "fine", "Error generating section: ValueError: no Business logic"),
    ("Focus", "Error generating section: ValueError: no Focus",
     "Error generating section: ValueError: no Focus"),
], ids=["technical-fails", "business-fails", "both-fail"])
def test_a_failed_section_holds_its_error_text(fails, technical, business):
    Scripted.model = scripted([], failing_on(fails))
    deps = base.DocumentationDeps("x", scan_of())
    result = asyncio.run(Scripted("k").generate_documentation(deps))
    assert (result.technical, result.business) == (technical, business)


def test_a_section_alone_passes_its_error_on():
    Scripted.model = scripted([], failing_on("Data"))
    with pytest.raises(ValueError, match="no Data"):
        asyncio.run(Scripted("k").technical_query_tool(deps=base.DocumentationDeps("x", scan_of())))


def test_a_cancelled_section_cancels_the_run():
    def answer(prompt):
        if "Data transformations" in prompt:
            raise asyncio.CancelledError()
        return {"documentation": "fine"}

    Scripted.model = scripted([], answer)
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(Scripted("k").generate_documentation(base.DocumentationDeps("x", scan_of())))


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3)],
                         ids=["cancelled", "interrupt", "exit"])
def test_extract_text_passes_cancellations_and_exit_requests_on(error):
    with pytest.raises(type(error)):
        base.extract_text(error)
    assert base.extract_text(KeyError("k")) == "Error generating section: KeyError: 'k'"


def test_the_blocking_run(seen):
    agent = Scripted("k")
    deps = base.DocumentationDeps("x", scan_of())
    result = agent.generate_documentation_sync(deps)
    assert result == base.DocumentationOutput(technical="doc of Data transformations\n    ",
                                              business=result.business)
    assert result == asyncio.run(agent.generate_documentation(deps))

    async def inside_a_loop():
        agent.generate_documentation_sync(deps)

    with pytest.raises(RuntimeError, match=r"^generate_documentation_sync cannot be called from an "
                       r"async context. Use 'await generate_documentation\(\)' instead.$"):
        asyncio.run(inside_a_loop())
    assert len(seen) == 4
