// tamrix_helmsy.agent.implementations.code_reconciliation_agents: the reconciliation agent bound
// to OpenAI, Google and Anthropic models, and its provider. It chooses the vendor as the
// code-fix provider does but keeps an agent of its own: resetting one provider leaves the
// other's agent in place.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/implementations/vendors_internal.hpp"

namespace tamrix_helmsy::agent::implementations::code_reconciliation_agents {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr vendors::Family kFamily{
    "AbstractCodeFixReconciliationAgent", "reconciliation", "PydanticOpenAICodeReconciliationAgent",
    "PydanticGoogleCodeReconciliationAgent", "PydanticAnthropicCodeReconciliationAgent"};

py::handle module_;

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "Vendor reconciliation agents and the provider of the process's reconciliation agent.";
    module_ = m;
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "pydantic_ai", {"ModelSettings"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_reconciliation_base_agent",
                         {"AbstractCodeFixReconciliationAgent"});

    vendors::build_vendor_agents(m, kFamily);

    ClassDef("PydanticCodeReconciliationAgentProvider")
        .doc("The process's reconciliation agent: none while language models are switched off "
             "(TAMRIX_LLM_ENABLED), otherwise built once from the first key set among "
             "AGENT_API_KEY, GOOGLE_API_KEY, OPENAI_API_KEY and ANTHROPIC_API_KEY and kept until "
             "reset.")
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls")
                         .returns("Optional[AbstractCodeFixReconciliationAgent]")
                         .doc("The cached reconciliation agent, built on first need; None while "
                              "language models are off or no key is set.")
                         .impl([](py::object cls) {
                             return vendors::provider_instance(cls, module_, kFamily);
                         }))
        .classmethod(Function("reset", "cls")
                         .returns("None")
                         .doc("Drop the cached reconciliation agent, so the next get_instance "
                              "builds one from the environment of that moment.")
                         .impl([](py::object cls) { cls.attr("_instance") = py::none(); }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.code_reconciliation_agents", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::agent::implementations::code_reconciliation_agents
