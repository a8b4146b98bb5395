// tamrix_helmsy.engine.db.db: the one way into the engine database.
//
// The same machinery as the library database, on its own address (TAMRIX_DSN), file and
// schema: the URL is fixed at load, the engine, the thread-scoped registry and the once-per-
// process migration are made on first use under a lock, and get_session hands out the calling
// thread's session. The default SQLite file is created readable by its owner only.
#include "bridge/registry.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::engine::db::db {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Engine and thread-scoped sessions of the engine database";
    core::db::init_sessions(m, core::db::DatabaseLayout{
                                   .dsn_variable = "TAMRIX_DSN",
                                   .file_name = "tamrix_helmsy_engine.db",
                                   .serializer_module = "tamrix_helmsy.engine.db.serializer",
                                   .migrate_module = "tamrix_helmsy.engine.db.migrate",
                                   .registry_attr = "_scoped_session",
                                   .registry_getter = "get_scoped_session",
                                   .session_is_registry = false,
                                   .private_file = true,
                               });
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.db",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::db
