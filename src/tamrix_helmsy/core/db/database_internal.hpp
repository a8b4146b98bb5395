// The machinery shared by the system's two local databases: the library database
// (tamrix_helmsy.core.db) and the engine database (tamrix_helmsy.engine.db). Each has its own
// declarative base, address variable, file and migrations folder; the engine, the sessions, the
// migration runner and the JSON column writer are this one code, given the layout of each.
#pragma once

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::db {

namespace py = pybind11;

// Where a database lives and how its session module presents it.
struct DatabaseLayout {
    const char *dsn_variable;      // environment variable naming the database URL
    const char *file_name;         // the SQLite file in the per-user data folder
    const char *serializer_module; // module whose json_serializer writes the JSON columns
    const char *migrate_module;    // module whose migrate(engine, registry) runs once
    const char *registry_attr;     // module attribute holding the scoped_session registry
    const char *registry_getter;   // name of the function building and returning the registry
    // get_session hands out the registry itself (it proxies to the thread's session) when true,
    // the calling thread's session when false.
    bool session_is_registry;
    // A SQLite file that the engine is about to create is created readable by its owner only.
    bool private_file;
};

// Defines USER_DATA_DIR, SQLITE_DB_PATH, _dsn, get_dsn, get_engine, on_connect, the registry
// getter, get_session and close_session in the session module `m`.
void init_sessions(bridge::Module &m, const DatabaseLayout &layout);

// Where a database's models and packaged migration scripts are.
struct MigrationLayout {
    const char *models_package; // package with Base, Config, Migration and SchemaVersion
    const char *logger_name;
    const char *sample_path_module; // module whose _get_sample_data_path finds package data
    const char *folder;             // the scripts' folder, relative to that module's package
};

// Defines Migration, MigrationVersionError, get_available_migrations, get_applied_migrations,
// execute_sql_file, apply_migrations_in_folder and migrate in the migrate module `m`.
void init_migrate(bridge::Module &m, const MigrationLayout &layout);

// Defines NumpyJsonEncoder, _walk_object_for_floats, substitute_named_floats and
// json_serializer in the serializer module `m`.
void init_serializer(bridge::Module &m, const char *doc);

// How the walk of a JSON value writes a float that is NaN or infinite.
enum class NonFinite {
    Named, // "nan", "inf", "-inf": the stored form of the database JSON columns
    Null,  // None: strict JSON for readers that have no names for them
};

// A rebuilt copy of `obj`: lists and tuples (and their subclasses) become lists, dictionaries
// plain dictionaries with the same keys, and non-finite floats are replaced as `mode` says.
// Values of any other kind are kept as they are. A value that contains itself is refused.
py::object replace_non_finite(py::handle obj, NonFinite mode);

// Binds Base (a new declarative base) and the column default makers (_utc_now, _local_now,
// _new_short_id) in the base module `m`.
void init_declarative_base(bridge::Module &m);

} // namespace tamrix_helmsy::core::db
