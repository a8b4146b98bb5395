// Package tamrix_helmsy.engine.implementations.db: the test log on the engine database.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::db {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The test log on the engine database";
    bridge::lazy_exports(m, {{"SQLiteStorageTestLogs",
                              "tamrix_helmsy.engine.implementations.db.storage_test_logs"}});
    py::list all;
    all.append("SQLiteStorageTestLogs");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.db",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::db
