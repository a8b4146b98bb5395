// Package tamrix_helmsy.engine.interfaces.db: the contract of the test log.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::db {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the engine's test log";
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.db.storage_test_logs",
                         {"StorageTestLogs"});
    py::list all;
    all.append("StorageTestLogs");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.db",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::db
