// Package tamrix_helmsy.engine.implementations.tamrix_tests.tests: the built-in data tests, one
// module each.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The built-in data tests";
    bridge::lazy_exports(
        m, {{"PandasLogicTest", "tamrix_helmsy.engine.implementations.tamrix_tests.tests."
                                "pandas_logic_test"},
            {"ZScore", "tamrix_helmsy.engine.implementations.tamrix_tests.tests.z_score"}});
    py::list all;
    all.append("PandasLogicTest");
    all.append("ZScore");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.tamrix_tests.tests", bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests
