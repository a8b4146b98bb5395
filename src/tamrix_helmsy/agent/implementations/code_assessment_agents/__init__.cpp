// Package tamrix_helmsy.agent.implementations.code_assessment_agents: the code assessment
// looping agents, their report record and the batching of sources. Loading the package loads
// the agents' module, and with it the packaged assessment prompt.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::implementations::code_assessment_agents {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Code assessment looping agents.";
    const char *names[] = {"AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent",
                           "OpenAICodeLoopingAgent"};
    bridge::import_names(
        m, "tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents",
        {names[0], names[1], names[2]});
    py::list exports;
    for (const char *name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.code_assessment_agents", bridge::ModuleKind::Package,
    &init};

} // namespace tamrix_helmsy::agent::implementations::code_assessment_agents
