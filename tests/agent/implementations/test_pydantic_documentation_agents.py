"""The documentation agent through pydantic-ai's real Anthropic and Google clients, built by its
provider from the key set, against a fake model service on loopback."""

import asyncio

import pytest

pytest.importorskip("pydantic_ai")

import pydantic_ai.models  # noqa: E402

from fake_model_service import PROXY_VARIABLES, FakeModelService  # noqa: E402
from tamrix_helmsy.agent.documentation_base_agent import DocumentationDeps  # noqa: E402
from tamrix_helmsy.agent.implementations import pydantic_documentation_agents as vendors  # noqa: E402,E501
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

Provider = vendors.PydanticDocumentationAgentProvider


@pytest.mark.parametrize("key, section, path", [
    ("ANTHROPIC_API_KEY", "technical_query_tool", "/v1/messages"),
    ("GOOGLE_API_KEY", "business_query_tool", "/v1/models/gemini-2.5-pro:generateContent"),
], ids=["anthropic-technical", "google-business"])
def test_a_section_through_the_vendor_client(llm_environment, key, section, path):
    def answer(text):
        focus = "transformations" if "- Data transformations" in text else "business"
        return {"documentation": f"## {focus}\n{'source' if 'total = 1' in text else '?'}"}

    Provider.reset()
    try:
        with FakeModelService(answer) as service:
            for name in PROXY_VARIABLES:
                llm_environment.delenv(name, raising=False)
            for name, value in service.environment().items():
                llm_environment.setenv(name, value)
            llm_environment.setenv("TAMRIX_LLM_ENABLED", "1")
            llm_environment.setenv(key, "dummy-doc-key")
            llm_environment.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
            agent = Provider.get_instance()
            deps = DocumentationDeps(code="total = 1", scan_results=CodeScannerResult())
            result = asyncio.run(getattr(agent, section)(deps=deps))
    finally:
        Provider.reset()
    focus = "transformations" if section.startswith("technical") else "business"
    assert result.documentation == f"## {focus}\nsource"
    request, = service.requests
    assert request["path"].split("?")[0] == path
    headers = request["headers"]
    assert "dummy-doc-key" in (headers.get("x-api-key"), headers.get("x-goog-api-key"))
