// Package tamrix_helmsy.engine.db: the engine database of the daemon (test logs, cached
// telemetry, configuration), its sessions, migrations and JSON column writer.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::db {

void init(bridge::Module &m) {
    m.attr("__doc__") = "The engine database: sessions, records, migrations and JSON columns";
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::db
