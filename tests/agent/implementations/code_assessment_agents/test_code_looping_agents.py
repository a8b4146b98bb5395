"""The code assessment looping agents: one model run per batch of the source, each prompt
carrying the report so far, the batch's lines, its code and the metadata of its states; and
the report record they fill."""

import asyncio

import pandas as pd
import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402
from pydantic_core import ValidationError  # noqa: E402

from tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents import (  # noqa: E402,E501
    AbstractBaseCodeLoopingAgent,
)
from tamrix_helmsy.agent.implementations.code_assessment_agents.code_report_output import (  # noqa: E402,E501
    CodeReportOutput,
)
from tamrix_helmsy.engine.entities.scanner import DataframeState  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

FIELDS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
          "model_and_analysis", "efficiency"]
INDENT = " " * 12


def report(text):
    return {name: f"{text} {name}" for name in FIELDS}


def test_the_report_record():
    record = CodeReportOutput(**report("r"))
    assert [name for name, _ in record] == list(record.model_dump()) == FIELDS
    assert [f.description for f in CodeReportOutput.model_fields.values()] == [
        "Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
        "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]
    assert CodeReportOutput.model_json_schema()["description"].splitlines()[-3:] == [
        "        aspects.", "    model_and_analysis: Assessment of models.",
        "    efficiency: Analysis of code performance and optimization opportunities."]
    with pytest.raises(ValidationError):
        CodeReportOutput(**{k: v for k, v in report("r").items() if k != "efficiency"})


def recording(prompts, fail_at=None):
    def respond(messages, info):
        prompt = next(p.content for m in messages for p in m.parts
                      if isinstance(p, UserPromptPart))
        prompts.append(prompt)
        if len(prompts) == fail_at:
            raise RuntimeError(f"run {fail_at} failed")
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name,
                                                 report(f"batch {len(prompts)}"))])
    return FunctionModel(respond)


def scan_with_states_on(*lines):
    scan = CodeScannerResult()
    for line in lines:
        scan.add_result(DataframeState(value=pd.DataFrame({"c": [line]}), names={f"v{line}"},
                                       line_no=line, func_stack=("m",)))
    return scan


def run(agent, mode, *args):
    if mode == "blocking":
        return agent.query(*args)
    return asyncio.run(agent.query_async(*args))


MODES = ["blocking", "async"]


@pytest.mark.parametrize("mode", MODES)
def test_each_batch_sees_the_report_so_far_and_its_own_states(mode):
    prompts = []
    agent = AbstractBaseCodeLoopingAgent(recording(prompts))
    code = "\n".join(f"x{i} = {i}" for i in range(100))
    scan = scan_with_states_on(3, 51, 51, 250)
    result = run(agent, mode, code, scan)
    assert result.output == CodeReportOutput(**report("batch 2"))
    first, second = prompts
    state = {s.line_no: s for s in scan.values}
    assert first == (
        f"\n{INDENT}Current Report: None\n\n{INDENT}Batch Line Numbers: 1 to 50\n\n"
        f"{INDENT}Code Snippet:\n{INDENT}" + "\n".join(code.split("\n")[:50])
        + f"\n\n{INDENT}Scan Results Metadata:\n{INDENT}{[state[3].metadata_json()]}\n{INDENT}")
    assert "Batch Line Numbers: 51 to 100\n" in second
    assert "Current Report: AgentRunResult(output=CodeReportOutput(summary='batch 1 summary'" in (
        second)
    metadata = second.split("Scan Results Metadata:\n" + INDENT)[1]
    assert metadata.count("'variable_names'") == 2 and "v250" not in metadata


@pytest.mark.parametrize("mode", MODES)
def test_an_empty_source_is_one_run(mode):
    prompts = []
    result = run(AbstractBaseCodeLoopingAgent(recording(prompts)), mode, "", CodeScannerResult())
    assert result is not None and len(prompts) == 1
    assert (f"Batch Line Numbers: 1 to 1\n\n{INDENT}Code Snippet:\n{INDENT}\n\n"
            f"{INDENT}Scan Results Metadata:\n{INDENT}[]\n") in prompts[0]


@pytest.mark.parametrize("mode", MODES)
def test_a_failed_batch_fails_the_review(mode):
    prompts = []
    agent = AbstractBaseCodeLoopingAgent(recording(prompts, fail_at=3))
    with pytest.raises(RuntimeError, match="run 3 failed"):
        run(agent, mode, "\n".join("x = 1" for _ in range(30)), CodeScannerResult(), 10)
    assert len(prompts) == 3


def test_cancelling_the_review_cancels_the_run_in_flight():
    started, cancelled = asyncio.Event(), []

    async def slow(messages, info):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    async def main():
        agent = AbstractBaseCodeLoopingAgent(FunctionModel(slow))
        task = asyncio.ensure_future(agent.query_async("x = 1", CodeScannerResult()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0)

    asyncio.run(main())
    assert cancelled == [True]


def test_prompts_and_retries():
    agent = AbstractBaseCodeLoopingAgent(recording([]), custom_system_prompt="", max_query_retries=4)
    assert agent.agent._system_prompts == ("",) and agent.max_query_retries == 4
    assert agent.agent._max_output_retries == 4
    assert AbstractBaseCodeLoopingAgent._system_prompt == agent._system_prompt
