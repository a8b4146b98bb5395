// tamrix_helmsy.agent.providers.providers: the provider of the process's code assessment agent.
// It chooses the vendor as the code-fix provider does but keeps an agent of its own.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/implementations/vendors_internal.hpp"

namespace tamrix_helmsy::agent::providers::providers {

namespace py = pybind11;
namespace vendors = implementations::vendors;

namespace {

constexpr const char *kLoopingAgents =
    "tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents";

constexpr vendors::Family kFamily{"AbstractBaseCodeLoopingAgent", "code assessment",
                                  "OpenAICodeLoopingAgent", "GoogleCodeLoopingAgent",
                                  "AnthropicCodeLoopingAgent"};

py::handle agents_module_;

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The provider of the process's code assessment agent.";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, kLoopingAgents,
                         {"AbstractBaseCodeLoopingAgent", "AnthropicCodeLoopingAgent",
                          "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"});
    // The module lives as long as the process; the handle keeps it from this module's side.
    agents_module_ = bridge::import_module(kLoopingAgents).release();
    vendors::build_provider(m, "CodeAssessmentProvider", "code assessment agent",
                            "AbstractBaseCodeLoopingAgent", agents_module_, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.providers.providers",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::providers::providers
