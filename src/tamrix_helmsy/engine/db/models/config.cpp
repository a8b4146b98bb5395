// tamrix_helmsy.engine.db.models.config: the engine's Config table, declared like the library
// database's on the engine's own Base.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models::config {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Persistent configuration of the engine database";
    engine_record_namespace(m);
    core::db::models::define_config_record(m, false);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.config",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::config
