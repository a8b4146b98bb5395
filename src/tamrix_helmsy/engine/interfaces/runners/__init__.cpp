// Package tamrix_helmsy.engine.interfaces.runners: the contracts of the test runners.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::runners {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of the test runners";
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.runners.abstract_runner",
                         {"AbstractRunner", "ContextAwareAbstractRunner"});
    py::list all;
    all.append("AbstractRunner");
    all.append("ContextAwareAbstractRunner");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.runners",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::runners
