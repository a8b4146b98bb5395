// tamrix_helmsy.engine.db.serializer: strict JSON text for the JSON columns of the engine
// database, written by the same code as the library database's columns.
#include "bridge/registry.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::engine::db::serializer {

void init(bridge::Module &m) {
    core::db::init_serializer(m, "Strict JSON writing for the JSON columns of the engine database");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.serializer",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::serializer
