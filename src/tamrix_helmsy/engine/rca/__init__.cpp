// Package tamrix_helmsy.engine.rca: the root-cause configuration pool and its packaged
// configurations (the folder "config").
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::rca {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause configurations of the engine";
    bridge::import_names(m, "tamrix_helmsy.engine.rca.rca_config_pool", {"RCAConfigTestPool"});
    py::list all;
    all.append("RCAConfigTestPool");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.rca",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::rca
