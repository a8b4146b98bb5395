// Package tamrix_helmsy.engine.implementations.tamrix_tests: the registry of built-in tests,
// one shared instance of each keyed by its name, built when the package is first imported.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::tamrix_tests {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The registry of built-in tests";
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.tamrix_tests.tests.z_score",
                         {"ZScore"});
    bridge::import_names(
        m, "tamrix_helmsy.engine.implementations.tamrix_tests.tests.pandas_logic_test",
        {"PandasLogicTest"});
    py::dict mapping;
    for (const char *name : {"ZScore", "PandasLogicTest"}) {
        py::object cls = m.attr(name);
        mapping[cls.attr("name")] = cls();
    }
    m.attr("TAMRIX_TEST_MAPPING") = mapping;
    py::list all;
    all.append("TAMRIX_TEST_MAPPING");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.tamrix_tests",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests
