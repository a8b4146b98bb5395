"""The Markdown sections of the chat's test-and-fix report, rendered from small stand-ins for the
captured states, test outcomes, analyses and fixes they read."""

from types import SimpleNamespace

import pytest

pytest.importorskip("pydantic_ai")

from tamrix_helmsy.engine.daemons.request_handlers.chat_handler import (  # noqa: E402
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)


class Node:
    def __init__(self, text):
        self.text = text

    def as_string(self):
        return self.text


class State:
    """A captured state: hashed by identity, as the scan's states are by object id."""

    def __init__(self, names, line_no, code=None, object_id=None):
        self.names, self.line_no, self.object_id = set(names), line_no, object_id
        self.node = Node(code) if code else None


class Outcome:
    def __init__(self, issues, name="t", description="checks", test=True):
        self.issues = issues
        self.test = SimpleNamespace(name=name, description=description) if test else None
        self.test_name = name

    def number_of_issues(self):
        return self.issues


class Scan:
    def __init__(self, *states):
        self.states = states

    def get_state_by_object_id(self, object_id):
        return next((s for s in self.states if s.object_id == object_id), None)


def test_the_test_summary_lists_failures_by_line():
    s30, s10, s20 = State({"c"}, 30, "c = b.copy()"), State({"a"}, 10), State({"b"}, 20, "b = a")
    twin = State({"d"}, 10, "d = 1")
    runs = {s30: [Outcome(2, "drift", "Finds drift"), Outcome(0)],
            s10: [Outcome(1, test=False), Outcome(3, "gaps", "")],
            State({"e"}, 5, "e = 2"): [Outcome(0)],
            twin: [Outcome(1, "dup", "Finds duplicates")],
            s20: [Outcome(0)]}
    assert summarize_pipeline_tests(runs) == (
        "\n## Debug Pipeline Test Summary\n\n"
        "7 tests have been run on this pipeline,\nwe identified **4** that have failed.\n\n"
        "### Line 10: `Unknown`\n\n"
        "- **Unknown**: Unknown\n"
        "- **gaps**: Unknown\n"
        "### Line 10: `d = 1`\n\n"
        "- **dup**: Finds duplicates\n"
        "### Line 30: `c = b.copy()`\n\n"
        "- **drift**: Finds drift\n")


@pytest.mark.parametrize("render, header", [
    (lambda: summarize_pipeline_tests({State({"a"}, 1): [Outcome(0), Outcome(0)]}),
     "\n## Debug Pipeline Test Summary\n\n2 tests have been run on this pipeline,\n"
     "we identified **0** that have failed.\n\n"),
    (lambda: summarize_pipeline_tests({}),
     "\n## Debug Pipeline Test Summary\n\n0 tests have been run on this pipeline,\n"
     "we identified **0** that have failed.\n\n"),
    (lambda: summarize_rca_analysis(Scan(), {}),
     "\n## Debug Pipeline Failed Tests RCA Summary\n\n"),
    (lambda: summarize_code_fixes(Scan(), {}), "\n## LLM Fixes for Failed Tests\n\n"),
    (lambda: summarize_reconciled_code_fixes(Scan(), {}),
     "\n## Reconciled LLM Fixes for Failed Tests\n\n"),
], ids=["all-passed", "tests-empty", "rca-empty", "fixes-empty", "reconciled-empty"])
def test_nothing_to_list_renders_the_header_alone(render, header):
    assert render() == header


def terminal(object_id, features, test_name="t"):
    return (SimpleNamespace(dataset=SimpleNamespace(object_id=object_id)),
            SimpleNamespace(test_name=test_name), features)


def test_the_root_cause_summary_names_datasets_features_and_tests():
    df = State({"df"}, 12, "df = load()", object_id=7)
    no_node = State({"raw"}, 3, None, object_id=8)
    report, other = State({"report"}, 20, "report = df.dropna()"), State({"x"}, 4)
    features = {"age", "income"}
    analysis = SimpleNamespace(get_terminal_node_context=lambda: [
        terminal(None, {"a"}), terminal(99, {"a"}), terminal(8, {"a"}),
        terminal(7, features, "scan_missing_data")])
    empty = SimpleNamespace(get_terminal_node_context=lambda: [])
    issues = {report: (Outcome(1), analysis), other: (Outcome(1), empty)}
    assert summarize_rca_analysis(Scan(df, no_node), issues) == (
        "\n## Debug Pipeline Failed Tests RCA Summary\n\n"
        "### Failed tests at line 20: `report = df.dropna()`\n\n"
        f"Dataset with variable names `{{'df'}}` at line 12 has identified variables "
        f"`{features}` with issues causing `scan_missing_data`\n"
        "### Failed tests at line 4: `Unknown`\n\n")


def fix(state, code, test_name="gaps"):
    return SimpleNamespace(originating_state=state, originating_test=SimpleNamespace(
        name=test_name), code_fix=code, code_fix_description=f"Because {code}.")


def test_the_fix_summaries_group_by_origin_and_skip_unknown_datasets():
    origin = State({"report"}, 20, "report = b.dropna()")
    a, b = State({"a"}, 5, "a = load()", object_id=1), State({"b"}, 9, None, object_id=2)
    fixes = {1: [fix(origin, "a = load().fillna(0)")], 3: [fix(origin, "lost")],
             2: [fix(origin, "b = a.copy()", "drift")]}
    assert summarize_code_fixes(Scan(a, b), fixes) == (
        "\n## LLM Fixes for Failed Tests\n\n"
        "### Fix for failed test(s) originating at line 20 for variable {'report'}\n\n"
        "#### Fix for test 'gaps' at line 5\n\n"
        "**Original code:**\n\n```python\na = load()\n```\n\n"
        "**Fixed code:**\n\n```python\na = load().fillna(0)\n```\n\n"
        "**Explanation:**\n\nBecause a = load().fillna(0).\n\n"
        "#### Fix for test 'drift' at line 9\n\n"
        "**Original code:**\n\n```python\nUnknown\n```\n\n"
        "**Fixed code:**\n\n```python\nb = a.copy()\n```\n\n"
        "**Explanation:**\n\nBecause b = a.copy().\n\n")
    reconciled = {3: SimpleNamespace(code_fix="lost"), 1: SimpleNamespace(
        code_fix="a = load().fillna(0)", code_fix_description="Fill the gaps.",
        reconciliation_description="None needed for single fix")}
    assert summarize_reconciled_code_fixes(Scan(a, b), reconciled) == (
        "\n## Reconciled LLM Fixes for Failed Tests\n\n"
        "### Reconciled fix for failed test(s) with root cause at line 5 for variable {'a'}\n\n"
        "**Original code:**\n\n```python\na = load()\n```\n\n"
        "**Reconciled code:**\n\n```python\na = load().fillna(0)\n```\n\n"
        "**Code Explanation:**\n\nFill the gaps.\n\n"
        "**Reconciliation Explanation:**\n\nNone needed for single fix\n\n")
