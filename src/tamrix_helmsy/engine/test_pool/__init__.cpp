// Package tamrix_helmsy.engine.test_pool: the catalogue of configured tests.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::test_pool {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The catalogue of configured tests";
    bridge::lazy_exports(m,
                         {{"ConfigTestPool", "tamrix_helmsy.engine.test_pool.config_test_pool"}});
    py::list all;
    all.append("ConfigTestPool");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.test_pool",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::test_pool
