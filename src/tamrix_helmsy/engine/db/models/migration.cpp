// tamrix_helmsy.engine.db.models.migration: the engine's Migration table, declared like the library
// database's on the engine's own Base.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models::migration {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Migration scripts applied to the engine database";
    engine_record_namespace(m);
    core::db::models::define_migration_record(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.migration",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::migration
