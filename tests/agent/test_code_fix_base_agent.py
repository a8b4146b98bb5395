"""The code-fix agent: construction, its three instructions, the output validator and queries
run offline through pydantic-ai's test and function models."""

import asyncio
import inspect
from types import SimpleNamespace

import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai import ModelRetry, RunContext, UnexpectedModelBehavior, format_as_xml  # noqa: E402
from pydantic_ai.messages import (  # noqa: E402
    ModelResponse,
    RetryPromptPart,
    SystemPromptPart,
    ToolCallPart,
)
from pydantic_ai.models.function import FunctionModel  # noqa: E402
from pydantic_ai.models.test import TestModel  # noqa: E402
from pydantic_ai.run import AgentRunResult  # noqa: E402

import tamrix_helmsy.agent.code_fix_base_agent as base  # noqa: E402
from tamrix_helmsy.agent.code_fix_base_agent import (  # noqa: E402
    MAX_AGENT_RETRIES,
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
    InvalidPythonCodeError,
    SingleCodeFix,
)
from tamrix_helmsy.agent.prompts import PydanticPrompt, get_prompt  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner.scan_results import (  # noqa: E402
    CodeScannerResult,
)
from tamrix_helmsy.engine.utils.code_utils import CodeFixRegion  # noqa: E402

INVALID = "Agent failed to produce valid Python code after multiple attempts."


class RecordingAgent(AbstractCodeFixAgent):
    """A vendor agent over pydantic-ai's test model that records how its hooks were called."""

    def __init__(self, *args, **kwargs):
        self.model_calls = []
        self.default_calls = 0
        super().__init__(*args, **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.model_calls.append({"api_key": api_key, "model_name": model_name,
                                 "settings": settings})
        return TestModel()

    def get_default_model_name(self):
        self.default_calls += 1
        return "fake-default"


SOURCE = (
    "import pandas as pd\n"
    "df = pd.DataFrame({'a': [1, None]})\n"
    "clean = df.dropna()\n"
    "print(clean)\n"
)


def region(line_no, code):
    line = SOURCE.splitlines()[line_no - 1]
    start = line.index(code)
    return CodeFixRegion(code=code, start_line=line_no, start_column=start, end_line=line_no,
                         end_column=start + len(code))


REGIONS = {11: region(2, "pd.DataFrame({'a': [1, None]})"), 22: region(3, "df.dropna()")}
GOOD = [(11, "pd.DataFrame({'a': [1, 2]})"), (22, "df.fillna(0)")]

TEST_ENTRY = {
    "test_name": "missing_values",
    "description": "Checks that no column has missing values",
    "dataset_object_id": "11",
    "comparison_dataset_object_id": None,
    "model_object_id": None,
    "results_summary": {"issue": "missing", "features": (["a"],), "measure": ("null_ratio",),
                        "value": 0.5, "thresholds": [0, 0.1]},
    "terminal_features_set": None,
    "features_grouped": False,
}


def dataset_record(object_id, columns):
    return {"id": f"state-{object_id}", "object_id": str(object_id), "variable_names": ["df"],
            "table": {"number_of_rows": 2, "number_of_columns": len(columns)},
            "columns": columns, "parent_function": None}


def context(regions=REGIONS, tests=None, datasets=None, source=SOURCE):
    return FullCodeContext(
        original_code=source,
        code_fix_regions=dict(regions),
        test_result_metadata={11: TEST_ENTRY} if tests is None else tests,
        dataset_metadata=(
            {11: dataset_record(11, {"a": {"dtype": "float64", "number_of_nulls": 1}}),
             22: dataset_record(22, {})} if datasets is None else datasets),
        code_scan_results=CodeScannerResult(),
    )


def answer(fixes):
    return CodeFixOutput(code_fixes=[
        SingleCodeFix(object_id=i, code_fix=c, code_fix_description=f"fix {i}") for i, c in fixes])


def scripted(*answers):
    """A model giving the answers in turn (the last one again when they run out); the list
    collects the messages and agent information of every request."""
    requests = []

    def respond(messages, info):
        requests.append((messages, info))
        fixes = answers[min(len(requests), len(answers)) - 1]
        args = {"code_fixes": [{"object_id": i, "code_fix": c, "code_fix_description": "d"}
                               for i, c in fixes]}
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, args)])

    return FunctionModel(respond), requests


def retry_messages(messages):
    return [part.content for message in messages for part in getattr(message, "parts", ())
            if isinstance(part, RetryPromptPart)]


@pytest.fixture
def agent():
    return RecordingAgent("dummy-key")


def run_validator(ctx_deps, output):
    return asyncio.run(AbstractCodeFixAgent.validate_output(SimpleNamespace(deps=ctx_deps), output))


# Construction ------------------------------------------------------------------------------


@pytest.mark.parametrize("given, expected, default_calls",
                         [(None, "fake-default", 1), ("", "fake-default", 1),
                          ("my-model", "my-model", 0)],
                         ids=["none", "empty", "given"])
def test_model_name_falls_back_to_the_vendor_default(given, expected, default_calls):
    agent = RecordingAgent("k", model_name=given)
    assert agent.model_calls == [{"api_key": "k", "model_name": expected,
                                  "settings": {"temperature": 0.0}}]
    assert agent.default_calls == default_calls


def test_constructor_defaults_and_positions():
    assert MAX_AGENT_RETRIES == 2
    params = inspect.signature(AbstractCodeFixAgent.__init__).parameters
    assert list(params) == ["self", "api_key", "model_name", "system_prompt", "max_query_retries",
                            "temperature"]
    assert params["max_query_retries"].default == 2 and params["temperature"].default == 0.0
    agent = RecordingAgent("k", "m", "be brief", 1, 0.4)
    assert agent.model_calls[0]["settings"] == {"temperature": 0.4}
    assert agent.agent._system_prompts == ("be brief",)


@pytest.mark.parametrize("given", [None, ""], ids=["none", "empty"])
def test_an_empty_system_prompt_means_the_packaged_one(given):
    agent = RecordingAgent("k", system_prompt=given)
    assert agent.agent._system_prompts == (get_prompt("system_prompt"),)


def test_a_given_system_prompt_is_used_without_reading_the_prompt_file(monkeypatch):
    def unreadable(name):
        raise Exception("Unable to open config")

    monkeypatch.setattr(base, "get_prompt", unreadable)
    assert RecordingAgent("k", system_prompt="fix it").agent._system_prompts == ("fix it",)
    with pytest.raises(Exception, match="Unable to open config"):
        RecordingAgent("k")


def test_only_a_subclass_with_both_hooks_can_be_built():
    with pytest.raises(TypeError):
        AbstractCodeFixAgent("k")

    class NoDefault(AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            return TestModel()

    with pytest.raises(TypeError):
        NoDefault("k")


def test_the_agent_library_receives_real_functions():
    ctx_type = RunContext[FullCodeContext]
    for name in ("dataset_code_snippets", "summarize_test_metadata", "summarize_dataset_metadata"):
        parameters = inspect.signature(getattr(AbstractCodeFixAgent, name)).parameters
        assert list(parameters) == ["self", "ctx"]
        assert parameters["ctx"].annotation == ctx_type
    validator = inspect.getattr_static(AbstractCodeFixAgent, "validate_output")
    assert isinstance(validator, staticmethod)
    assert inspect.iscoroutinefunction(AbstractCodeFixAgent.validate_output)
    signature = inspect.signature(AbstractCodeFixAgent.validate_output)
    assert [p.annotation for p in signature.parameters.values()] == [ctx_type, CodeFixOutput]
    assert signature.return_annotation is CodeFixOutput
    assert inspect.iscoroutinefunction(AbstractCodeFixAgent.query_async)
    assert not inspect.iscoroutinefunction(AbstractCodeFixAgent.query)
    assert issubclass(InvalidPythonCodeError, ValueError)


def test_records_and_the_schema_the_model_sees():
    assert list(SingleCodeFix.model_fields) == ["object_id", "code_fix", "code_fix_description"]
    assert "description" not in SingleCodeFix.model_json_schema()
    assert CodeFixOutput.model_json_schema()["description"] == (
        "A data class representing the output of a code fix operation.\n\n"
        "This class inherits from Pydantic's BaseModel to provide data validation and\n"
        "serialization.")
    assert [f.name for f in FullCodeContext.__dataclass_fields__.values()] == [
        "original_code", "code_fix_regions", "test_result_metadata", "dataset_metadata",
        "code_scan_results"]


# Test-failure summary ----------------------------------------------------------------------


def failure_summary(agent, metadata):
    return agent.summarize_test_metadata(SimpleNamespace(deps=context(tests=metadata)))


def failure_block(key, lines):
    return format_as_xml({"dataset_id": key, "metadata": "\n".join(lines)}, root_tag="test_metadata")


def wrapped_tests(*blocks):
    return ("The following is the test metadata <dataset_test_metadata>" + "".join(blocks)
            + "</dataset_test_metadata>")


HEAD = ["The test **missing_values** was executed.",
        "It is designed to: Checks that no column has missing values",
        "The test was run on the dataset with ID **11**."]


@pytest.mark.parametrize(
    "entry, lines",
    [
        (TEST_ENTRY, HEAD + [
            "", "### What the test discovered",
            "- The expected acceptable range for this test is [0, 0.1] (interpreted according to "
            "test type).",
            "- The measured value is 0.5 and is outside the range of the thresholds.",
            "The issue is associated with the following features: ['a'].",
            "The test reported these measure values: null_ratio."]),
        ({}, ["The test **Unknown test** was executed.", "It is designed to: ",
              "The test was run on the dataset with ID **11**.", "", "### What the test discovered",
              "No specific features were flagged by the test.",
              "The test did not report any associated measures."]),
        ({**TEST_ENTRY, "test_name": None, "comparison_dataset_object_id": "33",
          "model_object_id": "44",
          "results_summary": {"features": ["a", None, "b"], "measure": [None], "value": 0,
                              "thresholds": []}},
         ["The test **None** was executed.", HEAD[1], HEAD[2],
          "It also compared this dataset to another dataset with ID **33**.",
          "The test involved a model identified as **44**.", "", "### What the test discovered",
          "The issue is associated with the following features: a, b.",
          "The test did not report any associated measures."]),
        ({**TEST_ENTRY, "comparison_dataset_object_id": "", "terminal_features_set": ["x"],
          "features_grouped": True},
         HEAD + ["", "### What the test discovered",
                 "- The expected acceptable range for this test is [0, 0.1] (interpreted "
                 "according to test type).",
                 "- The measured value is 0.5 and is outside the range of the thresholds.",
                 "The issues that have their root cause in the datasets for this test are "
                 "associated with the following features: x.",
                 " These features are grouped together and any fix should address them as a "
                 "whole not individually",
                 "The test reported these measure values: null_ratio."]),
        ({"results_summary": {"features": "a", "measure": {"m": 1}}, "features_grouped": True},
         ["The test **Unknown test** was executed.", "It is designed to: ", HEAD[2], "",
          "### What the test discovered", "No specific features were flagged by the test.",
          "The test did not report any associated measures."]),
        ({**TEST_ENTRY, "results_summary": "No compatible results found"},
         HEAD + ["", "### What the test discovered",
                 "No specific features were flagged by the test.",
                 "The test did not report any associated measures."]),
    ],
    ids=["full", "empty-entry", "nones-and-falsy", "terminal-features-grouped",
         "not-lists-and-grouped-alone", "no-compatible-results"],
)
def test_test_failure_summary(agent, entry, lines):
    assert failure_summary(agent, {11: entry}) == wrapped_tests(failure_block(11, lines))


def test_test_failure_summary_of_no_and_two_entries(agent):
    assert failure_summary(agent, {}) == wrapped_tests()
    two = failure_summary(agent, {22: {"test_name": "b"}, 11: {"test_name": "a"}})
    assert two.index("<dataset_id>22</dataset_id>") < two.index("<dataset_id>11</dataset_id>")
    assert two.count("<test_metadata>") == 2


# Dataset summary ---------------------------------------------------------------------------


def dataset_summary(agent, records):
    return agent.summarize_dataset_metadata(SimpleNamespace(deps=context(datasets=records)))


def metadata_block(object_id, lines):
    return format_as_xml({"dataset_id": object_id, "metadata": "\n".join(lines)},
                         root_tag="metadata")


def wrapped_datasets(*blocks):
    return ("The following is the test metadata <dataset_metadata>" + "".join(blocks)
            + "</dataset_metadata>")


WORKED_RECORD = {
    "id": "s1", "object_id": "812", "variable_names": ["df"],
    "table": {"number_of_rows": 3, "number_of_columns": 2},
    "columns": {
        "age": {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 3,
                "is_id_feature": False, "min": 20.0, "max": 40.0, "mean": 30.0, "std": 10.0},
        "city": {"dtype": "object", "number_of_nulls": 1, "number_of_unique": 2,
                 "is_id_feature": False, "category_counts": {"Oslo": 1, "Rome": 1}},
    },
    "parent_function": {"function_name": "load", "function_id": "f1"},
}
WORKED_LINES = [
    "The dataset with ID **s1** (object ID 812) was used in this analysis.",
    "It contains **3 rows** and **2 columns**.",
    "It is associated with the following variable names: df.",
    "The dataset originates from the function **load** (function ID f1).",
    "",
    "### Column-by-column summary",
    "- **age** (dtype: `int64`):",
    "  - Contains no missing values.",
    "  - Has 3 unique values.",
    "  - Numeric values range from 20.0 to 40.0.",
    "  - Mean: 30.000, Standard deviation: 10.000.",
    "",
    "- **city** (dtype: `object`):",
    "  - Contains 1 missing values.",
    "  - Has 2 unique values.",
    "  - Categorical column with 2 categories.",
    "  - Sample categories: Oslo: 1, Rome: 1",
    "",
    "This summary provides an overview of the dataset's structure and value distributions.",
]
TAIL = "This summary provides an overview of the dataset's structure and value distributions."


def test_dataset_summary_of_the_worked_example(agent):
    assert dataset_summary(agent, {812: WORKED_RECORD}) == wrapped_datasets(
        metadata_block("812", WORKED_LINES))


@pytest.mark.parametrize(
    "column, lines",
    [
        ({"min": 2, "mean": 4, "std": float("nan")},
         ["  - Contains no missing values.", "  - Has None unique values.",
          "  - Numeric values range from 2 to None.", "  - Mean: 4.000, Standard deviation: nan."]),
        ({"mean": 1.0, "std": 2.0, "number_of_nulls": None, "dtype": None},
         ["  - Contains None missing values.", "  - Has None unique values."]),
        ({"max": 5, "mean": 1.0, "number_of_nulls": 0.0},
         ["  - Contains no missing values.", "  - Has None unique values.",
          "  - Numeric values range from None to 5."]),
        ({"is_id_feature": True, "number_of_nulls": 1, "number_of_unique": 9},
         ["  - This column is marked as an identifier feature, meaning values uniquely "
          "identify rows.", "  - Contains 1 missing values.", "  - Has 9 unique values."]),
        ({"min": 0, "max": 1, "category_counts": {f"c{i}": 7 - i for i in range(7)}},
         ["  - Contains no missing values.", "  - Has None unique values.",
          "  - Numeric values range from 0 to 1.", "  - Categorical column with 7 categories.",
          "  - Sample categories: c0: 7, c1: 6, c2: 5, c3: 4, c4: 3"]),
        ({"category_counts": {}}, ["  - Contains no missing values.", "  - Has None unique values."]),
    ],
    ids=["one-bound-nan-std", "mean-without-bounds-none-values", "bound-without-std", "identifier",
         "numeric-and-seven-categories", "empty-categories"],
)
def test_dataset_summary_column_lines(agent, column, lines):
    record = {"object_id": "5", "columns": {"c": column}}
    dtype = column.get("dtype", "unknown")
    expected = ["The dataset with ID **None** (object ID 5) was used in this analysis.",
                "It contains **None rows** and **None columns**.", "",
                "### Column-by-column summary", f"- **c** (dtype: `{dtype}`):", *lines, "", TAIL]
    assert dataset_summary(agent, {5: record}) == wrapped_datasets(metadata_block("5", expected))


def test_dataset_summary_of_no_and_bare_records(agent):
    assert dataset_summary(agent, {}) == wrapped_datasets()
    bare = {"id": "s9", "variable_names": [], "parent_function": {"other": 1},
            "table": {"columns": {"x": {}}}}
    expected = ["The dataset with ID **s9** (object ID None) was used in this analysis.",
                "It contains **None rows** and **None columns**.",
                "The dataset originates from the function **None** (function ID None).", "",
                "### Column-by-column summary", TAIL]
    two = dataset_summary(agent, {1: bare, 812: WORKED_RECORD})
    assert two == wrapped_datasets(metadata_block(None, expected),
                                   metadata_block("812", WORKED_LINES))


@pytest.mark.parametrize("records", [[], {1: {"table": None}}, {1: {"columns": {"c": None}}}],
                         ids=["not-a-mapping", "table-none", "column-none"])
def test_dataset_summary_of_malformed_records_raises(agent, records):
    with pytest.raises((AttributeError, TypeError)):
        dataset_summary(agent, records)


# Code snippets -----------------------------------------------------------------------------


def test_code_snippets_in_region_order(agent):
    lead = ("The following are the code snippets identified as being the root cause of issues:\n"
            "<code_snippets>")
    assert agent.dataset_code_snippets(SimpleNamespace(deps=context(regions={}))) == (
        lead + "</code_snippets>")
    blocks = [format_as_xml({"dataset_id": key, "code": REGIONS[key].code}, root_tag="code_snippet")
              for key in (22, 11)]
    reordered = {22: REGIONS[22], 11: REGIONS[11]}
    assert agent.dataset_code_snippets(SimpleNamespace(deps=context(regions=reordered))) == (
        lead + "".join(blocks) + "</code_snippets>")


# Output validation -------------------------------------------------------------------------


def test_an_acceptable_answer_is_returned_as_is():
    output = answer([(11, "pd.DataFrame({'a': [1, 2]})\nimport os"), (22, "undefined_name")])
    assert run_validator(context(), output) is output


def test_an_empty_fix_removes_its_region():
    source = "x = 1\ny = compute()\n"
    regions = {7: CodeFixRegion(code="y = compute()", start_line=2, start_column=0, end_line=2,
                                end_column=13)}
    output = answer([(7, "")])
    assert run_validator(context(regions=regions, source=source), output) is output


@pytest.mark.parametrize(
    "fixes, message",
    [
        ([(11, "pd.DataFrame(("), (22, "df.fillna(0)")],
         "Syntax error on line 1: '(' was never closed. Please fix the Python syntax and try again."),
        ([(11, "x = 1"), (22, " df.fillna(0)")],
         "Syntax error on line 1: unexpected indent. Please fix the Python syntax and try again."),
        ([(11, "ok = 1"), (22, "bad = \0")],
         "Syntax error on line unknown: source code string cannot contain null bytes. Please fix "
         "the Python syntax and try again."),
        ([(11, "a = 1"), (22, "b = (\n"), (33, "def")],
         "Syntax error on line 1: '(' was never closed. Please fix the Python syntax and try again."),
    ],
    ids=["unclosed", "indented", "no-line-number", "first-failure-only"],
)
def test_a_fix_that_does_not_parse_goes_back_with_its_error(fixes, message):
    with pytest.raises(ModelRetry) as caught:
        run_validator(context(), answer(fixes))
    assert caught.value.message == message
    assert isinstance(caught.value.__cause__, SyntaxError)


def test_a_fix_that_breaks_the_source_goes_back_with_the_checker_errors():
    with pytest.raises(ModelRetry) as caught:
        run_validator(context(), answer([(11, "pd.DataFrame()"), (22, "del df")]))
    message = caught.value.message
    assert message.startswith("The code fix(es) led to errors in the code: <code string>:3:")
    assert message.endswith(".Please fix the Python syntax and try again.")
    assert caught.value.__cause__ is None


def test_no_fixes_and_no_regions_check_the_source_as_it_is():
    empty = answer([])
    assert run_validator(context(regions={}), empty) is empty
    with pytest.raises(ModelRetry, match="^The code fix\\(es\\) led to errors in the code: "):
        run_validator(context(regions={}, source="def broken(:\n"), empty)


@pytest.mark.parametrize(
    "fixes, received",
    [
        ([(11, "a = 1"), (22, "b = 2"), (33, "c = 3")], "11, 22, 33"),
        ([(11, "a = 1"), (33, "c = 3")], "11, 33"),
        ([(11, "a = 1")], "11"),
        ([], "none"),
    ],
    ids=["one-too-many", "wrong-id", "one-missing", "none"],
)
def test_fixes_under_other_ids_than_the_regions_go_back_naming_the_ids(fixes, received):
    with pytest.raises(ModelRetry) as caught:
        run_validator(context(), answer(fixes))
    assert caught.value.message == (
        "The code fixes must carry the object ids of the code snippets, one fix for each: "
        f"expected object ids 11, 22, received {received}. Please give one code fix for each "
        "expected object id and try again.")


def test_the_later_of_two_fixes_for_one_id_is_spliced():
    output = answer([(11, "pd.DataFrame()"), (22, "del df"), (22, "df.fillna(0)")])
    assert run_validator(context(), output) is output


def test_a_region_outside_the_source_is_not_the_models_fault():
    regions = {11: CodeFixRegion(code="x", start_line=40, start_column=0, end_line=40,
                                 end_column=1)}
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 40-40$"):
        run_validator(context(regions=regions), answer([(11, "y = 1")]))


# Queries -----------------------------------------------------------------------------------


def test_query_returns_the_run_result_with_the_validated_output(agent):
    fixes = [{"object_id": i, "code_fix": c, "code_fix_description": "d"} for i, c in GOOD]
    with agent.agent.override(model=TestModel(custom_output_args={"code_fixes": fixes})):
        result = agent.query(PydanticPrompt(imports="import pandas as pd"), context())
    assert isinstance(result, AgentRunResult)
    assert isinstance(result.output, CodeFixOutput)
    assert [(f.object_id, f.code_fix) for f in result.output.code_fixes] == GOOD


def test_the_model_receives_the_prompts_and_the_three_instructions_in_order(agent):
    model, requests = scripted(GOOD)
    ctx = context()
    prompt = PydanticPrompt(imports="import pandas as pd")
    with agent.agent.override(model=model):
        agent.query(prompt=prompt, code_context=ctx)
    (messages, info), = requests
    deps = SimpleNamespace(deps=ctx)
    assert info.instructions == "\n\n".join([agent.summarize_test_metadata(deps),
                                             agent.summarize_dataset_metadata(deps),
                                             agent.dataset_code_snippets(deps)])
    parts = messages[0].parts
    assert [p.content for p in parts if isinstance(p, SystemPromptPart)] == [
        get_prompt("system_prompt")]
    assert parts[-1].content == prompt
    assert info.output_tools[0].description == CodeFixOutput.model_json_schema()["description"]


def test_a_broken_fix_followed_by_a_good_one_costs_one_retry(agent):
    model, requests = scripted([(11, "pd.DataFrame(("), (22, "df")], GOOD)
    with agent.agent.override(model=model):
        result = agent.query(PydanticPrompt(), context())
    assert len(requests) == 2
    assert retry_messages(requests[1][0]) == [
        "Syntax error on line 1: '(' was never closed. Please fix the Python syntax and try again."]
    assert [(f.object_id, f.code_fix) for f in result.output.code_fixes] == GOOD


def test_wrong_object_ids_are_sent_back_naming_the_expected_ones(agent):
    model, requests = scripted([(1, "a = 1"), (2, "b = 2")], GOOD)
    with agent.agent.override(model=model):
        result = agent.query(PydanticPrompt(), context())
    assert len(requests) == 2
    retry, = retry_messages(requests[1][0])
    assert "expected object ids 11, 22, received 1, 2." in retry
    assert [f.object_id for f in result.output.code_fixes] == [11, 22]


@pytest.mark.parametrize("retries", [0, 1, MAX_AGENT_RETRIES], ids=["none", "one", "default"])
@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_fix_that_stays_broken_ends_in_invalid_code(retries, form):
    agent = RecordingAgent("k", max_query_retries=retries)
    model, requests = scripted([(11, "pd.DataFrame(("), (22, "df")])
    with agent.agent.override(model=model), pytest.raises(InvalidPythonCodeError) as caught:
        if form == "sync":
            agent.query(PydanticPrompt(), context())
        else:
            asyncio.run(agent.query_async(PydanticPrompt(), context()))
    assert str(caught.value) == INVALID
    assert type(caught.value) is InvalidPythonCodeError
    assert isinstance(caught.value.__cause__, UnexpectedModelBehavior)
    assert len(requests) == retries + 1


def test_concurrent_async_queries_share_one_agent(agent):
    model, _ = scripted(GOOD)

    async def both():
        return await asyncio.gather(agent.query_async(PydanticPrompt(), context()),
                                    agent.query_async(prompt=PydanticPrompt(),
                                                      code_context=context()))

    with agent.agent.override(model=model):
        results = asyncio.run(both())
    assert [isinstance(r, AgentRunResult) for r in results] == [True, True]
    assert all(r.output.code_fixes[1].code_fix == "df.fillna(0)" for r in results)


@pytest.mark.parametrize("form", ["sync", "async"])
def test_other_failures_pass_unchanged(agent, form):
    def failing(messages, info):
        raise ConnectionError("service down")

    with agent.agent.override(model=FunctionModel(failing)), pytest.raises(ConnectionError):
        if form == "sync":
            agent.query(PydanticPrompt(), context())
        else:
            asyncio.run(agent.query_async(PydanticPrompt(), context()))
