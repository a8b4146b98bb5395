// Package tamrix_helmsy.core.db: the library database.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::core::db {

namespace py = pybind11;

void init(bridge::Module& m) { m.attr("__doc__") = "The library database"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db",
                                               bridge::ModuleKind::Package, &init};

}  // namespace tamrix_helmsy::core::db
