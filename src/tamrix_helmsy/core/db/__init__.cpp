// Package tamrix_helmsy.core.db: the library database. Loading the package (or any module of
// it, the event bus included) registers the database handlers, so they are in place before a
// project, snapshot, scan or dataset builder raises its first event.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::db {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The library database";
    bridge::import_names(m, "tamrix_helmsy.core.db.handlers", {"register_db_handlers"});
    m.attr("register_db_handlers")();
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::core::db
