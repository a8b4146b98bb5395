// tamrix_helmsy.engine.db.migrate: brings the engine database to the current schema, with the
// library database's migration runner given the engine's models and scripts folder.
#include "bridge/registry.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::engine::db::migrate {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Schema migration of the engine database";
    // The scripts lie in the package-data folder engine/db/migrations of tamrix_helmsy; the
    // folder listed is the folder each script is read from.
    core::db::init_migrate(
        m, core::db::MigrationLayout{
               .models_package = "tamrix_helmsy.engine.db.models",
               .logger_name = "tamrix_helmsy.engine.db.migrate",
               .sample_path_module = "tamrix_helmsy.engine.utils.get_sample_data_path",
               .folder = "engine/db/migrations",
           });
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.migrate",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::migrate
