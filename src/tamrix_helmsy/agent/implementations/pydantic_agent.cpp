// tamrix_helmsy.agent.implementations.pydantic_agent: the code-fix agent bound to OpenAI, Google
// and Anthropic models, and the provider that picks the vendor from the keys in the environment
// and keeps one agent for the whole process.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/implementations/vendors_internal.hpp"

namespace tamrix_helmsy::agent::implementations::pydantic_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr vendors::Family kFamily{"AbstractCodeFixAgent", "code-fix", "PydanticOpenAICodeFixAgent",
                                  "PydanticGoogleCodeFixAgent", "PydanticAnthropicCodeFixAgent"};

// This module, where the vendor classes live.
py::handle module_;

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Vendor code-fix agents and the provider of the process's code-fix agent.";
    module_ = m;
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "pydantic_ai", {"ModelSettings"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_fix_base_agent", {"AbstractCodeFixAgent"});

    vendors::build_vendor_agents(m, kFamily);

    ClassDef("PydanticCodeFixAgentProvider")
        .doc("The process's code-fix agent: none while language models are switched off "
             "(TAMRIX_LLM_ENABLED), otherwise built once from the first key set among "
             "AGENT_API_KEY, GOOGLE_API_KEY, OPENAI_API_KEY and ANTHROPIC_API_KEY and kept until "
             "reset.")
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls")
                         .returns("Optional[AbstractCodeFixAgent]")
                         .doc("The cached code-fix agent, built on first need; None while language "
                              "models are off or no key is set.")
                         .impl([](py::object cls) {
                             return vendors::provider_instance(cls, module_, kFamily);
                         }))
        .classmethod(Function("reset", "cls")
                         .returns("None")
                         .doc("Drop the cached agent, so the next get_instance builds one from "
                              "the environment of that moment.")
                         .impl([](py::object cls) { cls.attr("_instance") = py::none(); }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.implementations.pydantic_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::implementations::pydantic_agent
