// Package tamrix_helmsy.agent.implementations: the vendor agents and their providers. Loading the
// package loads the code-fix provider's module, the one name it exports.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::implementations {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Vendor agents and the providers that choose and keep them.";
    bridge::import_names(m, "tamrix_helmsy.agent.implementations.pydantic_agent",
                         {"PydanticCodeFixAgentProvider"});
    py::list exports;
    exports.append("PydanticCodeFixAgentProvider");
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.implementations",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::agent::implementations
