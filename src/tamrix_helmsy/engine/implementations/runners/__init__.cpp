// Package tamrix_helmsy.engine.implementations.runners: the context-aware test runner.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::runners {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test runners";
    bridge::lazy_exports(m, {{"TamrixV1ContextAwareRunner",
                              "tamrix_helmsy.engine.implementations.runners.tamrix_test_runner"}});
    py::list all;
    all.append("TamrixV1ContextAwareRunner");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.runners",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::runners
