"""The providers of the documentation agent and of the code assessment agent: the switch, the
key that chooses the vendor, the cached agent, and what each vendor agent is built from."""

import pytest

pytest.importorskip("pydantic_ai")

import tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents as looping  # noqa: E402,E501
import tamrix_helmsy.agent.implementations.pydantic_documentation_agents as documentation  # noqa: E402,E501
import tamrix_helmsy.agent.providers as providers  # noqa: E402
from tamrix_helmsy.agent.documentation_base_agent import AbstractDocumentationAgent  # noqa: E402
from tamrix_helmsy.agent.implementations import code_assessment_agents  # noqa: E402
from tamrix_helmsy.agent.prompts import get_prompt  # noqa: E402

KEYS = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")

FAMILIES = {
    "documentation": (documentation.PydanticDocumentationAgentProvider, {
        "google": documentation.PydanticGoogleDocumentationAgent,
        "openai": documentation.PydanticOpenAIDocumentationAgent,
        "anthropic": documentation.PydanticAnthropicDocumentationAgent},
        lambda agent: agent.technical_agent),
    "assessment": (providers.CodeAssessmentProvider, {
        "google": looping.GoogleCodeLoopingAgent,
        "openai": looping.OpenAICodeLoopingAgent,
        "anthropic": looping.AnthropicCodeLoopingAgent},
        lambda agent: agent.agent),
}
DEFAULT_NAMES = {"google": "gemini-2.5-pro", "openai": "gpt-4o", "anthropic": "claude-sonnet-4-5"}
API_KEYS = {"google": lambda m: m.client._api_client.api_key,
            "openai": lambda m: m.client.api_key,
            "anthropic": lambda m: m.client.api_key}


@pytest.fixture(params=FAMILIES, ids=FAMILIES)
def family(request, llm_environment):
    provider, classes, inner = FAMILIES[request.param]
    provider.reset()
    yield provider, classes, inner
    provider.reset()


def test_exports():
    assert providers.__all__ == ["CodeAssessmentProvider"]
    assert providers.CodeAssessmentProvider is providers.providers.CodeAssessmentProvider
    assert code_assessment_agents.__all__ == ["AbstractBaseCodeLoopingAgent",
                                              "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"]
    for name in code_assessment_agents.__all__:
        assert getattr(code_assessment_agents, name) is getattr(looping, name)
    assert not hasattr(code_assessment_agents, "AnthropicCodeLoopingAgent")


def test_the_documentation_module_loads_every_vendor_adapter():
    from pydantic_ai.models import anthropic, google, openai
    from pydantic_ai.providers import anthropic as a, google as g, openai as o
    assert (documentation.OpenAIChatModel, documentation.GoogleModel,
            documentation.AnthropicModel) == (openai.OpenAIChatModel, google.GoogleModel,
                                               anthropic.AnthropicModel)
    assert (documentation.OpenAIProvider, documentation.GoogleProvider,
            documentation.AnthropicProvider) == (o.OpenAIProvider, g.GoogleProvider,
                                                  a.AnthropicProvider)


@pytest.mark.parametrize("switch", [None, "0", "false", " Off ", "no"],
                         ids=["unset", "zero", "false", "off", "no"])
def test_switched_off_gives_no_agent_and_keeps_none(family, llm_environment, switch):
    provider, _, _ = family
    for key in KEYS:
        llm_environment.setenv(key, "dummy")
    if switch is not None:
        llm_environment.setenv("TAMRIX_LLM_ENABLED", switch)
    assert provider.get_instance() is None and provider._instance is None


@pytest.mark.parametrize("keys, vendor, key", [
    ({"AGENT_API_KEY": "a", "OPENAI_API_KEY": "o"}, "google", "a"),
    ({"AGENT_API_KEY": "", "GOOGLE_API_KEY": "", "OPENAI_API_KEY": "o"}, "openai", "o"),
    ({"GOOGLE_API_KEY": "g", "ANTHROPIC_API_KEY": "n"}, "google", "g"),
    ({"ANTHROPIC_API_KEY": "n"}, "anthropic", "n"),
], ids=["agent-key-first", "empty-keys-skipped", "google-before-anthropic", "anthropic-alone"])
def test_the_first_key_set_chooses_the_vendor(family, llm_environment, keys, vendor, key):
    provider, classes, inner = family
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
    for name, value in keys.items():
        llm_environment.setenv(name, value)
    agent = provider.get_instance()
    assert type(agent) is classes[vendor]
    model = inner(agent).model
    assert model.model_name == DEFAULT_NAMES[vendor]
    assert API_KEYS[vendor](model) == key


def test_the_agent_is_kept_until_reset(family, llm_environment):
    provider, classes, _ = family
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
    assert provider.get_instance() is None
    llm_environment.setenv("OPENAI_API_KEY", "first")
    agent = provider.get_instance()
    assert type(agent) is classes["openai"] and provider.get_instance() is agent
    llm_environment.delenv("OPENAI_API_KEY")
    llm_environment.setenv("GOOGLE_API_KEY", "second")
    assert provider.get_instance() is agent
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "0")
    assert provider.get_instance() is None and provider._instance is agent
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
    assert provider.get_instance() is agent
    provider.reset()
    assert type(provider.get_instance()) is classes["google"]


def test_the_two_providers_keep_their_own_agents(llm_environment):
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
    llm_environment.setenv("OPENAI_API_KEY", "k")
    first = FAMILIES["documentation"][0]
    second = FAMILIES["assessment"][0]
    try:
        kept = first.get_instance()
        assert isinstance(second.get_instance(), looping.AbstractBaseCodeLoopingAgent)
        second.reset()
        assert first.get_instance() is kept
    finally:
        first.reset(), second.reset()


def test_a_failed_build_is_not_kept(family, llm_environment, monkeypatch):
    provider, classes, _ = family
    llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
    llm_environment.setenv("ANTHROPIC_API_KEY", "k")
    with monkeypatch.context() as patch:
        patch.setattr(classes["anthropic"], "__init__", lambda self, api_key: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            provider.get_instance()
        assert provider._instance is None
    assert type(provider.get_instance()) is classes["anthropic"]


@pytest.mark.parametrize("vendor", DEFAULT_NAMES)
def test_documentation_vendor_agents(vendor):
    cls = FAMILIES["documentation"][1][vendor]
    assert cls.__bases__ == (AbstractDocumentationAgent,)
    assert not hasattr(cls, "get_provider_name")
    agent = cls("the-key", temperature=0.4)
    model = agent.business_agent.model
    assert model is agent.technical_agent.model
    assert (model.model_name, model.settings) == (DEFAULT_NAMES[vendor], {"temperature": 0.4})
    assert API_KEYS[vendor](model) == "the-key"
    assert cls("k", model_name="other").business_agent.model.model_name == "other"
    assert cls("k", model_name="").business_agent.model.model_name == DEFAULT_NAMES[vendor]


@pytest.mark.parametrize("vendor", DEFAULT_NAMES)
def test_looping_vendor_agents(vendor):
    cls = FAMILIES["assessment"][1][vendor]
    assert cls.__bases__ == (looping.AbstractBaseCodeLoopingAgent,)
    agent = cls("the-key")
    model = agent.agent.model
    assert (model.model_name, model.settings) == (DEFAULT_NAMES[vendor], None)
    assert API_KEYS[vendor](model) == "the-key"
    assert agent.max_query_retries == 1
    assert (agent.agent._max_output_retries, agent.agent._max_tool_retries) == (1, 1)
    assert agent.agent._system_prompts == (get_prompt("assessment_system_prompt"),)
    other = cls("k", model_name="other", custom_system_prompt="", max_query_retries=3)
    assert other.agent.model.model_name == "other" and other.agent._system_prompts == ("",)
    assert other.max_query_retries == 3
