"""The code-fix pipeline's fan-outs through pydantic-ai's function models: queries per failed
test, reconciliation per dataset, application of the reconciled fixes."""

import asyncio
import logging
import re

import astroid
import pandas as pd
import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai.messages import ModelResponse, ToolCallPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from tamrix_helmsy.agent import agent_utils  # noqa: E402
from tamrix_helmsy.agent.agent_utils import (  # noqa: E402
    SingleCodeFixWithOrigin,
    _get_codefix_region_for_state,
    apply_reconciled_fixes,
    run_agent_code_fix,
    run_agent_code_fix_reconciliations,
)
from tamrix_helmsy.agent.code_fix_base_agent import AbstractCodeFixAgent  # noqa: E402
from tamrix_helmsy.agent.code_fix_base_agent import SingleCodeFix  # noqa: E402
from tamrix_helmsy.agent.code_reconciliation_base_agent import (  # noqa: E402
    AbstractCodeFixReconciliationAgent,
)
from tamrix_helmsy.agent.implementations import PydanticCodeFixAgentProvider  # noqa: E402
from tamrix_helmsy.agent.implementations.code_reconciliation_agents import (  # noqa: E402
    PydanticCodeReconciliationAgentProvider,
)
from tamrix_helmsy.engine.entities.scanner import DataframeState  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402
from tamrix_helmsy.engine.test_pool import ConfigTestPool  # noqa: E402
from tamrix_helmsy.engine.utils.code_utils import verify_code  # noqa: E402

SOURCE = (
    "import pandas as pd\n"
    "raw = pd.DataFrame({'a': [1.0, None], 'b': [1, 2]})\n"
    "clean = raw.dropna()\n"
    "other = raw.copy()\n"
    "print(clean, other)\n"
)


class Script:
    """The source's three frames captured with their parse nodes, and a scan result of them."""

    def __init__(self):
        module = astroid.parse(SOURCE)
        frame = pd.DataFrame({"a": [1.0, None], "b": [1, 2]})
        self.states = {}
        for statement in module.body[1:4]:
            name = statement.targets[0].name
            self.states[name] = DataframeState(value=frame.copy(), names={name},
                                               line_no=statement.lineno, func_stack=("main",),
                                               node=statement.value)
        self.scan = CodeScannerResult()
        for state in self.states.values():
            self.scan.add_result(state)
        self.scan.imports = "import pandas as pd"

    def oid(self, name):
        return self.states[name].object_id


class Context:
    def __init__(self, object_id):
        self.dataset = type("Dataset", (), {"object_id": object_id})()


class FailedResult:
    """A failed test's result: hashable, with its configured test and a summary."""

    def __init__(self, alias="z_score"):
        self.test = next(t for t in ConfigTestPool().list_all_configs if t.alias == alias)

    def get_test_results_summary(self, terminal_features_set=None, features_grouped=False):
        return {"test_name": self.test.name, "terminal_features_set": terminal_features_set}


class Analysis:
    def __init__(self, *object_ids, error=None):
        self.object_ids, self.error = object_ids, error

    def get_terminal_node_context(self):
        if self.error:
            raise self.error
        return [(Context(i), FailedResult(), {"a"}) for i in self.object_ids]


def fix_args(object_ids, code):
    return [{"object_id": i, "code_fix": code, "code_fix_description": f"fix {i}"}
            for i in object_ids]


class FixModel:
    """An async model answering each query with one fix per region it was shown; counts the
    queries in flight at once."""

    def __init__(self, code="raw.fillna(0)", fail_for=()):
        self.code, self.fail_for = code, set(fail_for)
        self.calls = self.in_flight = self.most_in_flight = 0

    async def __call__(self, messages, info):
        self.calls += 1
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        await asyncio.sleep(0.05)
        self.in_flight -= 1
        snippets = info.instructions.split("<code_snippets>")[1]
        ids = [int(i) for i in re.findall(r"<dataset_id>(\d+)</dataset_id>", snippets)]
        if self.fail_for & set(ids):
            raise RuntimeError(f"service refused {ids}")
        args = {"code_fixes": fix_args(ids, self.code)}
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, args)])


class FixAgent(AbstractCodeFixAgent):
    def get_model(self, api_key, model_name, settings):
        return FunctionModel(lambda m, i: None)

    def get_default_model_name(self):
        return "fake"


class MergeModel:
    """An async model merging the proposals; `report` maps a dataset id to the id it answers
    with, `broken` names datasets whose merged code never parses."""

    def __init__(self, code="raw.fillna(0).dropna()", report=None, broken=()):
        self.code, self.report, self.broken = code, report or {}, set(broken)
        self.calls = 0

    async def __call__(self, messages, info):
        self.calls += 1
        await asyncio.sleep(0.02)
        object_id = int(re.search(r"<dataset_id>(\d+)</dataset_id>", info.instructions)[1])
        code = "x = (" if object_id in self.broken else self.code
        args = {"object_id": self.report.get(object_id, object_id), "code_fix": code,
                "code_fix_description": "merged", "reconciliation_description": "joined"}
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, args)])


class MergeAgent(AbstractCodeFixReconciliationAgent):
    def get_model(self, api_key, model_name, settings):
        return FunctionModel(lambda m, i: None)

    def get_default_model_name(self):
        return "fake"


@pytest.fixture
def script():
    return Script()


def fan_out(script, issues, model, agent=None):
    agent = agent or FixAgent("k")

    async def go():
        with agent.agent.override(model=FunctionModel(model.__call__)):
            return await run_agent_code_fix(scan_results=script.scan, source_code=SOURCE,
                                            issues=issues, agent=agent)

    return asyncio.run(go())


def reconcile(script, fixes, model, agent=None):
    agent = agent or MergeAgent("k")

    async def go():
        with agent.agent.override(model=FunctionModel(model.__call__)):
            return await run_agent_code_fix_reconciliations(
                scan_results=script.scan, source_code=SOURCE, code_fixes_by_state=fixes,
                agent=agent)

    return asyncio.run(go())


def test_without_an_agent_the_provider_is_asked_first(llm_environment, script):
    PydanticCodeFixAgentProvider.reset()
    PydanticCodeReconciliationAgentProvider.reset()
    with pytest.raises(ValueError, match="^Unable to get agent instance and none has been "
                                         "provided.$"):
        asyncio.run(run_agent_code_fix(scan_results=script.scan, source_code=SOURCE, issues={}))
    with pytest.raises(ValueError, match="^Unable to create reconciliation agent and none and "
                                         "been provided.$"):
        asyncio.run(run_agent_code_fix_reconciliations(scan_results=script.scan,
                                                       source_code=SOURCE, code_fixes_by_state={}))


def test_queries_run_together_and_fixes_are_grouped_without_repeats(script):
    model = FixModel()
    first, second, third = FailedResult(), FailedResult(), FailedResult()
    clean = script.states["clean"]
    issues = {first: (script.states["raw"], Analysis()),        # no root-cause region
              second: (clean, Analysis(None, script.oid("clean"))),
              third: (script.states["other"], Analysis(script.oid("clean")))}
    result = fan_out(script, issues, model)
    assert (model.calls, model.most_in_flight) == (2, 2)
    assert list(result) == [script.oid("clean")]
    record, = result[script.oid("clean")]
    assert isinstance(record, SingleCodeFixWithOrigin)
    # the same text twice: the later answer's origin at the earlier one's place
    assert record.originating_state is script.states["other"]
    assert record.code_fix == "raw.fillna(0)"
    assert fan_out(script, {first: (clean, Analysis(12345))}, model) == {}
    assert fan_out(script, {}, model) == {} and model.calls == 2


def test_failed_queries(script, caplog):
    clean, other = script.oid("clean"), script.oid("other")
    good, bad = FailedResult(), FailedResult()
    issues = {bad: (script.states["raw"], Analysis(other)),
              good: (script.states["clean"], Analysis(clean))}
    with caplog.at_level(logging.ERROR, logger="tamrix_helmsy.agent.agent_utils"):
        result = fan_out(script, issues, FixModel(fail_for={other}))
    assert list(result) == [clean] and result[clean][0].originating_test is good.test
    assert [m for m in caplog.messages if m.startswith("Agent query failed: ")] == [
        f"Agent query failed: service refused [{other}]"]
    with pytest.raises(RuntimeError, match=f"refused \\[{other}\\]"):
        fan_out(script, issues, FixModel(fail_for={clean, other}))


def test_a_walk_failing_part_way_cancels_the_queries_it_started(script):
    model = FixModel()
    issues = {FailedResult(): (script.states["clean"], Analysis(script.oid("clean"))),
              FailedResult(): (script.states["other"], Analysis(error=KeyError("lost")))}
    with pytest.raises(KeyError, match="lost"):
        fan_out(script, issues, model)
    assert model.calls == 0


def proposal(object_id, code, origin=None):
    return SingleCodeFix(object_id=object_id, code_fix=code, code_fix_description=f"do {code}")


def test_reconciliation_merges_keeps_lone_proposals_and_applies(script, caplog):
    clean, other, raw = script.oid("clean"), script.oid("other"), script.oid("raw")
    fixes = {clean: [proposal(clean, "raw.fillna(0)"), proposal(clean, "raw.dropna(how='all')")],
             other: [proposal(999, "raw.copy(deep=True)")],
             raw: [proposal(raw, "pd.DataFrame()"), proposal(raw, "pd.DataFrame({'a': []})")],
             424242: [proposal(1, "a"), proposal(2, "b")]}  # no captured state: passed over
    model = MergeModel(report={clean: other, raw: raw}, broken={raw})
    with caplog.at_level(logging.WARNING, logger="tamrix_helmsy.agent.agent_utils"):
        result = reconcile(script, fixes, model)
    # the broken reconciliation drops only its own dataset; the one naming another dataset's id
    # is kept for its own dataset and leaves the lone proposal in place
    assert list(result) == [other, clean]
    assert result[other].object_id == other
    assert result[other].reconciliation_description == "None needed for single fix"
    assert result[other].code_fix == "raw.copy(deep=True)"
    assert (result[clean].object_id, result[clean].code_fix) == (clean, "raw.fillna(0).dropna()")
    assert any(str(clean) in m and str(other) in m for m in caplog.messages)
    fixed = apply_reconciled_fixes(src_code=SOURCE, scan_results=script.scan,
                                   reconciled_code_fixes=result)
    assert fixed.splitlines()[2:4] == ["clean = raw.fillna(0).dropna()",
                                       "other = raw.copy(deep=True)"]
    assert verify_code(fixed)[1] == ""
    assert apply_reconciled_fixes(src_code=SOURCE, scan_results=script.scan,
                                  reconciled_code_fixes={}) == SOURCE


@pytest.mark.parametrize("empty_key, message", [
    ("clean", "No code fixes found for {'clean'}"),
    (5, "Unknown dataset with id 5."),
], ids=["known-dataset", "unknown-dataset"])
def test_an_empty_group_ends_the_walk_and_cancels_started_runs(script, empty_key, message):
    clean = script.oid("clean")
    key = script.oid(empty_key) if isinstance(empty_key, str) else empty_key
    fixes = {script.oid("other"): [proposal(1, "a = 1"), proposal(1, "a = 2")], key: []}
    if key == clean:
        fixes = {script.oid("other"): fixes[script.oid("other")], clean: []}
    model = MergeModel()
    with pytest.raises(ValueError) as caught:
        reconcile(script, fixes, model)
    assert str(caught.value) == message
    assert model.calls == 0


def test_region_of_a_state(script):
    clean = script.states["clean"]
    region = _get_codefix_region_for_state(clean)
    assert (region.code, region.start_line, region.start_column, region.end_line,
            region.end_column) == ("raw.dropna()", 3, 8, 3, 20)
    bare = DataframeState(value=pd.DataFrame(), names={"z"}, line_no=9, func_stack=("main",))
    with pytest.raises(ValueError, match=r"^Unable to get CodeFixRegion for \{'z'\}$"):
        _get_codefix_region_for_state(bare)
    with pytest.raises(ValueError, match=r"^Unable to find node for \{'z'\}\.$"):
        agent_utils._extract_code_fix_regions_and_metadata(
            dataset_state=bare, terminal_features_set=set(), rca_test_results=FailedResult())
