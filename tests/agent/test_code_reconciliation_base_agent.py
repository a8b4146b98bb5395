"""The reconciliation agent: construction, its two instructions, the dataset narrative, the
output validator and runs offline through pydantic-ai's test and function models."""

import asyncio
import inspect
import logging
from types import SimpleNamespace

import pytest

pytest.importorskip("pydantic_ai")

from pydantic_ai import RunContext, format_as_xml  # noqa: E402
from pydantic_ai.messages import ModelResponse, RetryPromptPart, ToolCallPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402
from pydantic_ai.models.test import TestModel  # noqa: E402

from tamrix_helmsy.agent.code_fix_base_agent import (  # noqa: E402
    InvalidPythonCodeError,
    SingleCodeFix,
)
from tamrix_helmsy.agent.code_reconciliation_base_agent import (  # noqa: E402
    MAX_AGENT_RETRIES,
    MAX_CATEGORIES_IN_PREVIEW,
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from tamrix_helmsy.agent.prompts.utils import PromptLoader  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner.scan_results import (  # noqa: E402
    CodeScannerResult,
)
from tamrix_helmsy.engine.utils.code_utils import CodeFixRegion  # noqa: E402

INVALID = "Agent failed to produce valid Python code after multiple attempts."
SOURCE = "import pandas as pd\ndf = pd.read_csv('x.csv')\nclean = df.dropna()\nprint(clean)\n"
REGION = CodeFixRegion(code="df.dropna()", start_line=3, start_column=8, end_line=3,
                       end_column=19)


class Recording(AbstractCodeFixReconciliationAgent):
    """A vendor agent over pydantic-ai's test model that records its model requests."""

    def get_model(self, api_key, model_name, settings):
        self.model_call = {"api_key": api_key, "model_name": model_name, "settings": settings}
        return TestModel()

    def get_default_model_name(self):
        return "fake-default"


def proposals(*codes):
    return [SingleCodeFix(object_id=7, code_fix=c, code_fix_description=f"does {c}")
            for c in codes]


def context(metadata=None, imports="import pandas as pd", source=SOURCE, fixes=None):
    scan = CodeScannerResult()
    scan.imports = imports
    return CodeReconciliationContext(source, REGION, fixes or proposals("df.fillna(0)",
                                                                         "df.dropna(how='all')"),
                                     {"object_id": "7"} if metadata is None else metadata, scan)


def scripted(*codes, object_id=7):
    """A model answering with the merged fixes in turn (the last again when they run out)."""
    requests = []

    def respond(messages, info):
        requests.append((messages, info))
        code = codes[min(len(requests), len(codes)) - 1]
        args = {"object_id": object_id, "code_fix": code, "code_fix_description": "merged",
                "reconciliation_description": "both kept"}
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, args)])

    return FunctionModel(respond), requests


def test_construction_defaults_clamps_and_prompts(caplog):
    params = inspect.signature(AbstractCodeFixReconciliationAgent.__init__).parameters
    assert list(params)[1:] == ["api_key", "prompt_template_filename", "model_name",
                                "system_prompt", "max_query_retries", "temperature"]
    assert params["prompt_template_filename"].default == "reconciliation_prompts.yml"
    assert (MAX_AGENT_RETRIES, MAX_CATEGORIES_IN_PREVIEW) == (2, 5)
    with caplog.at_level(logging.DEBUG, logger="Code Reconciliation Agent"):
        agent = Recording("k", temperature=-0.1, max_query_retries=0)
    assert caplog.messages == ["Cannot have negative model `temperature` values. Setting to 0.0.",
                               "Cannot have less than 1 query retries. Setting to 1."]
    assert agent.model_call == {"api_key": "k", "model_name": "fake-default",
                                "settings": {"temperature": 0.0}}
    assert agent.agent._max_output_retries == 1
    assert agent.agent._system_prompts == (
        PromptLoader("reconciliation_prompts.yml").render("reconciliation_agent", "system"),)
    assert not hasattr(agent, "api_key")
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="Code Reconciliation Agent"):
        other = Recording("k", model_name="", system_prompt="", temperature=0.0)
    assert caplog.messages == []
    assert other.agent._system_prompts in (("",), ())
    assert other.model_call["model_name"] == "fake-default"
    assert other.agent._max_output_retries == 2
    assert Recording("k", model_name="m").model_call["model_name"] == "m"
    with pytest.raises(TypeError):
        AbstractCodeFixReconciliationAgent("k")


def test_library_facing_signatures_and_records():
    ctx_type = RunContext[CodeReconciliationContext]
    for name in ("code_fixes_instructions", "summarize_dataset_metadata"):
        assert inspect.signature(getattr(Recording, name)).parameters["ctx"].annotation == ctx_type
    assert isinstance(inspect.getattr_static(Recording, "validate_output"), staticmethod)
    assert inspect.iscoroutinefunction(Recording.run)
    assert not inspect.iscoroutinefunction(Recording.run_sync)
    schema = ReconciledSingleCodeFix.model_json_schema()["properties"]
    assert {k: v["description"] for k, v in schema.items()} == {
        "object_id": "Dataset's object id", "code_fix": "Code fix",
        "code_fix_description": "Description of what the code fix does.",
        "reconciliation_description": "Description of how the different fixes were reconciled."}
    assert [f for f in CodeReconciliationContext.__dataclass_fields__] == [
        "original_code", "code_fix_region", "single_code_fixes", "dataset_metadata",
        "code_scan_results"]


def test_code_fixes_instruction():
    text = Recording("k").code_fixes_instructions(SimpleNamespace(deps=context()))
    assert text == "The following are the proposed individual code fixes: \n" + format_as_xml(
        [{"code": "df.fillna(0)", "description": "does df.fillna(0)"},
         {"code": "df.dropna(how='all')", "description": "does df.dropna(how='all')"}],
        root_tag="Code Fixes", item_tag="Code Fix")


def narrative(metadata):
    text = Recording("k").summarize_dataset_metadata(SimpleNamespace(deps=context(metadata)))
    head = "The following is the test metadata: \n<dataset_metadata>"
    assert text.startswith(head) and text.endswith("</dataset_metadata>")
    return text


def expected(object_id, lines):
    return ("The following is the test metadata: \n<dataset_metadata>"
            + format_as_xml({"dataset_id": object_id, "metadata": "\n".join(lines)},
                            root_tag="metadata") + "</dataset_metadata>")


SEVEN = {f"c{i}": 10 - i for i in range(7)}


@pytest.mark.parametrize("metadata, object_id, lines", [
    ({}, "Unknown", ["The dataset with ID **Unknown** (object ID Unknown) was used."]),
    ({"id": "s1", "object_id": "9", "table": {"number_of_rows": 3, "number_of_columns": 2},
      "variable_names": ["a", "df"], "parent_function": {"function_name": "load"},
      "columns": {
          "n": {"dtype": "float64", "is_id_feature": True, "number_of_nulls": 0,
                "number_of_unique": 0, "min": 1.0, "max": 2.0, "mean": 1.5, "std": 0.70710},
          "h": {"min": 1, "max": None, "mean": 1.0, "std": 1.0},
          "m": {"dtype": "int64", "min": 1, "max": 3, "mean": 2.0, "std": None},
          "c": {"dtype": "category", "category_counts": SEVEN},
          "e": {"category_counts": {}}}},
     "9",
     ["The dataset with ID **s1** (object ID 9) was used.",
      "It contains **3 rows** and **2 columns**.", "Associated variable names: a, df.",
      "Originates from function **load** (ID: N/A).", "\n### Column-by-column summary",
      "- **n** (dtype: `float64`):", "  - Identifier feature (unique per row).",
      "  - Missing values: 0", "  - Unique values: 0",
      "  - Range: [1.0 to 2.0] | Mean: 1.500 | Std: 0.707",
      "- **h** (dtype: `unknown`):",
      "- **m** (dtype: `int64`):", "  - Range: [1 to 3]",
      "- **c** (dtype: `category`):",
      "  - Categories (7 total). Samples: c0: 10, c1: 9, c2: 8, c3: 7, c4: 6",
      "- **e** (dtype: `unknown`):"]),
    ({"object_id": "4", "table": {"number_of_rows": 3, "number_of_columns": None},
      "variable_names": [], "parent_function": None, "columns": {}},
     "4", ["The dataset with ID **Unknown** (object ID 4) was used."]),
], ids=["empty", "worked", "suppressed-lines"])
def test_dataset_narrative(metadata, object_id, lines):
    assert narrative(metadata) == expected(object_id, lines)


@pytest.mark.parametrize("code, message", [
    ("x = (1,", "Syntax error on line 1: '(' was never closed."),
    ("    y = 1", "Syntax error on line 1: unexpected indent."),
    ("x = '\0'", None),
], ids=["unclosed", "indented", "null-byte"])
def test_validator_refuses_fixes_that_do_not_parse(code, message):
    from pydantic_ai import ModelRetry
    output = ReconciledSingleCodeFix(object_id=7, code_fix=code, code_fix_description="d",
                                     reconciliation_description="r")
    with pytest.raises(ModelRetry) as caught:
        asyncio.run(Recording.validate_output(SimpleNamespace(deps=context()), output))
    if message is None:
        assert str(caught.value).startswith(("Invalid code structure: ", "Syntax error on line"))
    else:
        assert str(caught.value) == message
    assert caught.value.__cause__ is not None


def test_validator_checks_the_patched_file_and_ignores_warnings():
    from pydantic_ai import ModelRetry

    def check(code, source=SOURCE):
        output = ReconciledSingleCodeFix(object_id=99, code_fix=code, code_fix_description="d",
                                         reconciliation_description="r")
        deps = context(source=source)
        return asyncio.run(Recording.validate_output(SimpleNamespace(deps=deps), output))

    # parses alone, but not after the "clean = " before the region
    with pytest.raises(ModelRetry) as caught:
        check("import os")
    assert str(caught.value).startswith("The code fix(es) led to errors in the code: ")
    with pytest.raises(ModelRetry) as caught:
        check("df.fillna(0)", source=SOURCE.replace("print(clean)", "print(clean"))
    text = str(caught.value)
    assert text.startswith("The code fix(es) led to errors in the code: <code string>")
    assert text.endswith(". Please fix the Python syntax and try again.")
    fine = check("undefined_name.fillna(0)")
    assert fine.object_id == 99


def test_run_renders_the_user_prompt_and_returns_the_run_result():
    agent = Recording("k")
    model, requests = scripted("df.fillna(0)")
    with agent.agent.override(model=model):
        result = asyncio.run(agent.run(code_context=context(imports="")))
    assert result.output == ReconciledSingleCodeFix(
        object_id=7, code_fix="df.fillna(0)", code_fix_description="merged",
        reconciliation_description="both kept")
    messages, info = requests[0]
    user = [p.content for m in messages for p in m.parts if p.part_kind == "user-prompt"]
    assert user == [agent.prompt_loader.render(
        "reconciliation_agent", "user", imports_description="This script imports no packages.")]
    assert "<Code Fix>" in info.instructions and "<dataset_id>7</dataset_id>" in info.instructions
    with agent.agent.override(model=scripted("df.fillna(0)")[0]):
        result = agent.run_sync(context())
    assert "These are the packages imported in my script: import pandas as pd" in str(
        result.all_messages())


def test_a_rejected_fix_goes_back_and_retries_run_out():
    agent = Recording("k")
    model, requests = scripted("x = (", "df.fillna(0)")
    with agent.agent.override(model=model):
        assert asyncio.run(agent.run(code_context=context())).output.code_fix == "df.fillna(0)"
    retries = [p.content for m in requests[1][0] for p in m.parts
               if isinstance(p, RetryPromptPart)]
    assert retries == ["Syntax error on line 1: '(' was never closed."]
    model, requests = scripted("x = (")
    with agent.agent.override(model=model), pytest.raises(InvalidPythonCodeError) as caught:
        asyncio.run(agent.run(code_context=context()))
    assert str(caught.value) == INVALID and caught.value.__cause__ is not None
    assert len(requests) == 1 + MAX_AGENT_RETRIES


def test_run_sync_refuses_a_running_loop():
    agent = Recording("k")
    model, requests = scripted("df.fillna(0)")

    async def inside():
        with agent.agent.override(model=model):
            agent.run_sync(context())

    with pytest.raises(RuntimeError, match="^Cannot use run_sync from within an async context$"):
        asyncio.run(inside())
    assert requests == []
