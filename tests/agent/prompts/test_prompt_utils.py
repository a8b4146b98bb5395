"""The prompt-template loader: shape checks at load, rendering with autoescaping, refusals."""

import pytest
import yaml

from tamrix_helmsy.agent.prompts.utils import AgentPrompts, PromptLoader, PromptStorage


def test_packaged_reconciliation_templates():
    loader = PromptLoader("reconciliation_prompts.yml")
    assert list(loader.prompts) == ["reconciliation_agent"]
    assert set(loader.prompts["reconciliation_agent"]) == {"system", "user"}
    assert loader.render("reconciliation_agent", "system").strip()
    user = loader.render("reconciliation_agent", "user",
                         imports_description='import a as "<b>" & c', unused=1)
    assert "import a as &#34;&lt;b&gt;&#34; &amp; c" in user
    # a variable not passed renders as nothing
    assert "{{" not in loader.render("reconciliation_agent", "user")
    assert AgentPrompts.__required_keys__ == {"system", "user"}
    assert PromptStorage.__args__ == (str, AgentPrompts)


@pytest.mark.parametrize("document, message", [
    ("- a\n- b\n", "YAML root must be a dictionary"),
    ("", "YAML root must be a dictionary"),
    ("first: {system: s}\nsecond: just text\n", "Agent 'second' must be a dictionary"),
], ids=["list-root", "empty-file", "second-agent-text"])
def test_bad_shapes_are_refused_at_load(prompt_folder, document, message):
    (prompt_folder / "p.yml").write_text(document)
    with pytest.raises(TypeError) as caught:
        PromptLoader("p.yml")
    assert str(caught.value) == message


def test_missing_and_malformed_files(prompt_folder):
    with pytest.raises(FileNotFoundError):
        PromptLoader("absent.yml")
    (prompt_folder / "bad.yml").write_text("a: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        PromptLoader("bad.yml")


def test_render_refusals_and_values(prompt_folder):
    (prompt_folder / "p.yml").write_text(
        "empty: {}\n"
        "agent:\n"
        "  blank: ''\n"
        "  nothing: null\n"
        "  number: 42\n"
        "  zero: 0\n"
        "  text: \"{{ x }}|{{ y }}\\n\"\n"
        "  broken: '{% if %}'\n")
    loader = PromptLoader("p.yml")
    for key in ("empty", "absent"):
        with pytest.raises(ValueError) as caught:
            loader.render(key, "system")
        assert str(caught.value) == f"Agent key '{key}' not found."
    for kind in ("blank", "nothing", "zero", "system"):
        with pytest.raises(ValueError) as caught:
            loader.render("agent", kind)
        assert str(caught.value) == f"Template type '{kind}' not found for agent 'agent'."
    assert loader.render("agent", "number") == "42"
    # one trailing line feed dropped, a missing variable empty, values escaped
    assert loader.render("agent", "text", x="<a>") == "&lt;a&gt;|"
    import jinja2
    with pytest.raises(jinja2.TemplateSyntaxError):
        loader.render("agent", "broken")
    assert loader.render("agent", "text", x=1, y=2) == "1|2"
