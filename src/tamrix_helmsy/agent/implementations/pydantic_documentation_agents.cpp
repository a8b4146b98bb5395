// tamrix_helmsy.agent.implementations.pydantic_documentation_agents: the documentation agent
// bound to OpenAI, Google and Anthropic models, and the provider that picks the vendor from the
// keys in the environment and keeps one agent for the whole process. Loading the module loads
// all three vendors' adapters.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/implementations/vendors_internal.hpp"

namespace tamrix_helmsy::agent::implementations::pydantic_documentation_agents {

namespace py = pybind11;

namespace {

constexpr vendors::Family kFamily{
    "AbstractDocumentationAgent",          "documentation",
    "PydanticOpenAIDocumentationAgent",    "PydanticGoogleDocumentationAgent",
    "PydanticAnthropicDocumentationAgent", false};

py::handle module_;

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "Vendor documentation agents and the provider of the process's documentation agent.";
    module_ = m;
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "pydantic_ai", {"ModelSettings"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    for (const vendors::Vendor *vendor :
         {&vendors::kOpenAI, &vendors::kGoogle, &vendors::kAnthropic}) {
        bridge::import_names(m, vendor->model_module, {vendor->model_class});
        bridge::import_names(m, vendor->provider_module, {vendor->provider_class});
    }
    bridge::import_names(m, "tamrix_helmsy.agent.documentation_base_agent",
                         {"AbstractDocumentationAgent"});

    vendors::build_vendor_agents(m, kFamily);
    vendors::build_provider(m, "PydanticDocumentationAgentProvider", "documentation agent",
                            "AbstractDocumentationAgent", module_, kFamily);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.pydantic_documentation_agents", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::agent::implementations::pydantic_documentation_agents
