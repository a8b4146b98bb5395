// tamrix_helmsy.engine.db.models.schemaversion: the engine's SchemaVersion table, declared like the
// library database's on the engine's own Base.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models::schemaversion {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Schema version of earlier engine databases";
    engine_record_namespace(m);
    core::db::models::define_schema_version_record(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.schemaversion",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::schemaversion
