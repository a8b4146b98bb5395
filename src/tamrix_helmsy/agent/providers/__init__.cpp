// Package tamrix_helmsy.agent.providers: the provider of the code assessment agent, its one
// export.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::providers {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Providers of the process's language-model agents.";
    bridge::import_names(m, "tamrix_helmsy.agent.providers.providers", {"CodeAssessmentProvider"});
    py::list exports;
    exports.append("CodeAssessmentProvider");
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.providers",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::agent::providers
