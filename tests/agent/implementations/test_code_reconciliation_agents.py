"""The vendor reconciliation agents, their provider, and one reconciliation per vendor through
pydantic-ai's real clients against a fake service on loopback."""

import asyncio

import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402

import tamrix_helmsy.agent.implementations as implementations  # noqa: E402
import tamrix_helmsy.agent.implementations.code_reconciliation_agents as vendors  # noqa: E402
from fake_model_service import (  # noqa: E402
    PROXY_VARIABLES,
    FakeModelService,
    reconciliation_answer,
)
from tamrix_helmsy.agent.code_fix_base_agent import SingleCodeFix  # noqa: E402
from tamrix_helmsy.agent.code_reconciliation_base_agent import (  # noqa: E402
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from tamrix_helmsy.agent.implementations import PydanticCodeFixAgentProvider  # noqa: E402
from tamrix_helmsy.agent.implementations.pydantic_agent import (  # noqa: E402
    PydanticOpenAICodeFixAgent,
)
from tamrix_helmsy.engine.implementations.scanner.scan_results import (  # noqa: E402
    CodeScannerResult,
)
from tamrix_helmsy.engine.utils.code_utils import CodeFixRegion  # noqa: E402

Provider = vendors.PydanticCodeReconciliationAgentProvider
KEYS = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")


@pytest.fixture
def env(llm_environment):
    for name in ("ANTHROPIC_BASE_URL", "GOOGLE_GEMINI_BASE_URL", *PROXY_VARIABLES):
        llm_environment.delenv(name, raising=False)
    Provider.reset()
    PydanticCodeFixAgentProvider.reset()
    yield llm_environment
    Provider.reset()
    PydanticCodeFixAgentProvider.reset()


VENDORS = [
    (vendors.PydanticOpenAICodeReconciliationAgent, "OpenAIChatModel", "gpt-4o", "openai",
     "OPENAI_API_KEY"),
    (vendors.PydanticGoogleCodeReconciliationAgent, "GoogleModel", "gemini-2.5-pro", "google",
     "GOOGLE_API_KEY"),
    (vendors.PydanticAnthropicCodeReconciliationAgent, "AnthropicModel", "claude-sonnet-4-5",
     "anthropic", "ANTHROPIC_API_KEY"),
]


@pytest.mark.parametrize("cls, model_class, default_name, provider_name, variable", VENDORS,
                         ids=["openai", "google", "anthropic"])
def test_vendor_agents_and_the_key_that_chooses_them(env, cls, model_class, default_name,
                                                     provider_name, variable):
    assert cls.__bases__ == (AbstractCodeFixReconciliationAgent,)
    assert not hasattr(implementations, cls.__name__)
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    env.setenv(variable, "dummy-key")
    agent = Provider.get_instance()
    assert type(agent) is cls and Provider.get_instance() is agent
    assert type(agent.agent.model).__name__ == model_class
    assert agent.agent.model.model_name == default_name == agent.get_default_model_name()
    assert agent.get_provider_name() == provider_name
    assert provider_name.upper() + "_API_KEY" == variable


def test_switch_order_and_separate_caches(env):
    for key in KEYS:
        env.setenv(key, "k-" + key)
    assert Provider.get_instance() is None  # switch unset
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    agent = Provider.get_instance()
    assert type(agent) is vendors.PydanticGoogleCodeReconciliationAgent  # AGENT_API_KEY first
    env.setenv("TAMRIX_LLM_ENABLED", "0")
    assert Provider.get_instance() is None and Provider._instance is agent
    env.setenv("TAMRIX_LLM_ENABLED", "1")
    assert Provider.get_instance() is agent
    # the code-fix provider keeps its own agent and its own reset
    for key in ("AGENT_API_KEY", "GOOGLE_API_KEY"):
        env.delenv(key)
    fixer = PydanticCodeFixAgentProvider.get_instance()
    assert isinstance(fixer, PydanticOpenAICodeFixAgent) and fixer is not agent
    PydanticCodeFixAgentProvider.reset()
    assert Provider.get_instance() is agent
    Provider.reset()
    assert type(Provider.get_instance()) is vendors.PydanticOpenAICodeReconciliationAgent
    for key in KEYS:
        env.delenv(key, raising=False)
    Provider.reset()
    assert Provider.get_instance() is None
    Provider.reset()


SOURCE = "import pandas as pd\ndf = pd.read_csv('x.csv')\nclean = df.dropna()\n"


@pytest.mark.parametrize("variable", ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY"],
                         ids=["openai", "anthropic", "google"])
def test_one_reconciliation_through_each_vendor_client(env, variable):
    with FakeModelService(reconciliation_answer) as service:
        for name, value in service.environment().items():
            env.setenv(name, value)
        env.setenv("TAMRIX_LLM_ENABLED", "1")
        env.setenv(variable, "dummy-key")
        agent = Provider.get_instance()
        scan = CodeScannerResult()
        scan.imports = "import pandas as pd"
        region = CodeFixRegion(code="df.dropna()", start_line=3, start_column=8, end_line=3,
                               end_column=19)
        fixes = [SingleCodeFix(object_id=41, code_fix=code, code_fix_description="d")
                 for code in ("df.fillna(0)", "df.dropna(how='all')")]
        context = CodeReconciliationContext(SOURCE, region, fixes, {"object_id": "41"}, scan)
        env.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
        result = asyncio.run(agent.run(code_context=context))
    assert result.output == ReconciledSingleCodeFix(
        object_id=41, code_fix="df.fillna(0)", code_fix_description="Merged fix.",
        reconciliation_description="The first proposal covers the others.")
    request, = service.requests
    text = str(request["body"])
    assert "These are the packages imported in my script: import pandas as pd" in text
    assert "df.dropna(how=" in text
