// Package tamrix_helmsy.engine.entities.results: the records of test outcomes, resolved from
// their modules on first use.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::results {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test result records";
    bridge::lazy_exports(
        m, {{"EntityTestResult", "tamrix_helmsy.engine.entities.results.entity_test_result"},
            {"RCAResults", "tamrix_helmsy.engine.entities.results.rca_result"}});
    py::list all;
    all.append("EntityTestResult");
    all.append("RCAResults");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities.results",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::entities::results
