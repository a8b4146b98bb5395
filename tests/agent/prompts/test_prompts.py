"""The prompt store, the abstract prompt and the code-fix user prompt."""

import pytest
import yaml

import tamrix_helmsy.agent.prompts as prompts
from tamrix_helmsy.agent.prompts import Prompt, PydanticPrompt, get_prompt


def test_package_exports_the_three_names_in_order():
    assert prompts.__all__ == ["Prompt", "PydanticPrompt", "get_prompt"]
    assert not hasattr(prompts, "PromptLoader")


def test_packaged_file_holds_a_text_for_every_agent():
    for name in ("system_prompt", "documentation_system_prompt", "assessment_system_prompt"):
        text = get_prompt(name)
        assert isinstance(text, str) and text.strip()


@pytest.mark.parametrize(
    "content, name, expected",
    [
        ("a: first\nb: second\n", "b", "second"),
        ("a: ''\n", "a", ""),
        ("a: 42\n", "a", 42),
        ("a: [1, 2]\n", "a", [1, 2]),
        ("a: '  padded  '\n", "a", "  padded  "),
    ],
    ids=["text", "empty-text", "number", "list", "untrimmed"],
)
def test_values_come_back_as_the_yaml_loader_made_them(prompt_folder, content, name, expected):
    (prompt_folder / "system_prompt.yml").write_text(content)
    assert get_prompt(name) == expected


@pytest.mark.parametrize("content", ["a: x\n", "a: x\nmissing:\n", "missing: null\n"],
                         ids=["absent", "empty-value", "null"])
def test_a_missing_or_null_key_is_not_found(prompt_folder, content):
    (prompt_folder / "system_prompt.yml").write_text(content)
    with pytest.raises(Exception, match=r"^Prompt 'missing' not found in config$") as caught:
        get_prompt("missing")
    assert type(caught.value) is Exception


@pytest.mark.parametrize(
    "content",
    [None, "a: [unclosed\n", "", "- a\n- b\n"],
    ids=["no-file", "not-yaml", "empty-file", "list-root"],
)
def test_an_unreadable_file_is_reported_with_its_cause_attached(prompt_folder, content):
    if content is not None:
        (prompt_folder / "system_prompt.yml").write_text(content)
    with pytest.raises(Exception, match=r"^Unable to open config$") as caught:
        get_prompt("system_prompt")
    assert type(caught.value) is Exception
    assert caught.value.__context__ is not None


def test_the_file_is_read_again_at_every_call(prompt_folder):
    path = prompt_folder / "system_prompt.yml"
    path.write_text(yaml.safe_dump({"system_prompt": "old"}))
    assert get_prompt("system_prompt") == "old"
    path.write_text(yaml.safe_dump({"system_prompt": "new"}))
    assert get_prompt("system_prompt") == "new"


RULES = (
    "\n"
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a "
    "failed test as outlined in the test summary.\n"
    "\n"
    "Use the following rules to suggest a code fix.\n"
    "\n"
    "1. Fix only the issues shown in the test summary as having their root cause in the test and "
    "associated datasets.\n"
    "2. If you are unable to identify the root cause issue then consider all issues to have their "
    "root cause in the test and associated\n"
    "dataset.\n"
    "3. The suggested code fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as "
    "specific the features (if any)\n"
    "associated with the issue as possible but under no circumstances violate the schema and "
    "integrity of any dataframes.\n"
    "\n"
    "Imports:\n"
)
CLOSING = (
    "\n"
    "\n"
    "Do not reinterpret the metadata; use the summaries exactly as written.\n"
    "\n"
    "Output the corrected Python code snippets and a short explanation explaining why the code "
    "was fixed.\n"
)


@pytest.mark.parametrize(
    "args, kwargs, imports_line",
    [
        ((), {}, ""),
        ((), {"imports": ""}, ""),
        (("import pandas as pd",), {}, "These are the packages imported in my script: import pandas as pd"),
        ((), {"imports": "import os\nimport sys"},
         "These are the packages imported in my script: import os\nimport sys"),
    ],
    ids=["no-argument", "empty", "positional", "keyword"],
)
def test_code_fix_user_prompt(args, kwargs, imports_line):
    prompt = PydanticPrompt(*args, **kwargs)
    assert prompt == RULES + imports_line + CLOSING
    assert isinstance(prompt, PydanticPrompt) and isinstance(prompt, Prompt)
    assert isinstance(prompt, str)
    assert hash(prompt) == hash(str(prompt))


def test_positional_and_keyword_imports_give_the_same_prompt():
    assert PydanticPrompt("import numpy") == PydanticPrompt(imports="import numpy")


def test_a_prompt_subclass_is_the_text_its_maker_returns():
    class Greeting(Prompt):
        @staticmethod
        def _create_prompt(name, *, punctuation="!"):
            return f"Hello {name}{punctuation}"

    greeting = Greeting("Ada", punctuation="?")
    assert greeting == "Hello Ada?"
    assert type(greeting) is Greeting
    assert greeting + " Bye" == "Hello Ada? Bye"


def test_a_prompt_subclass_without_a_maker_is_abstract():
    assert Prompt._create_prompt.__isabstractmethod__
    assert "_create_prompt" in Prompt.__abstractmethods__
    assert "_create_prompt" not in PydanticPrompt.__abstractmethods__
