// tamrix_helmsy.core.db.models.session: the one way into the library database.
//
// The URL is fixed when the module loads; the engine, the thread-scoped session registry and
// the schema migration are made on first use, under one lock, so threads asking for their first
// session at the same time build one engine and migrate the database once. The engine database
// of the daemon is built by the same code (`init_sessions`) with its own layout.
#include "bridge/registry.hpp"
#include "record_support.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::core::db {

using bridge::Function;
using namespace pybind11::literals;

namespace {

// Holds a Python lock for one scope; waiting releases the GIL like any Python `with lock`.
class LockGuard {
public:
    explicit LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a database lock");
        }
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    py::object lock_;
};

bool is_sqlite(py::handle url) { return bridge::str(url.attr("get_backend_name")()) == "sqlite"; }

// The file of a SQLite URL that does not exist yet is made empty and readable by its owner
// only; SQLite takes an empty file as an empty database and gives its journal files the same
// permissions. Memory databases and existing files are left alone.
void create_private_file(py::handle url) {
    py::object database = url.attr("database");
    if (database.is_none()) {
        return;
    }
    const std::string path = bridge::str(database);
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) {
        return;
    }
    py::object os = bridge::import_module("os");
    try {
        const int flags = os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>() |
                          os.attr("O_WRONLY").cast<int>();
        os.attr("close")(os.attr("open")(database, flags, 0600));
    } catch (py::error_already_set &e) {
        // Present already (perhaps made by another process a moment ago): keep it as it is.
        if (!e.matches(PyExc_FileExistsError)) {
            throw;
        }
    }
}

py::object build_engine(bridge::Module &m, const DatabaseLayout &layout) {
    py::object dsn = m.attr("_dsn");
    if (dsn.is_none() || bridge::str(dsn.attr("strip")()).empty()) {
        bridge::raise_value_error(
            std::string(layout.dsn_variable) +
            " is set but empty: give it a database URL, or unset it to use the default SQLite "
            "file");
    }
    py::object url = bridge::import_attr("sqlalchemy.engine", "make_url")(dsn);
    py::dict kwargs;
    kwargs["json_serializer"] = bridge::import_attr(layout.serializer_module, "json_serializer");
    if (is_sqlite(url)) {
        // Pooled connections serve the session of whichever thread takes them.
        kwargs["connect_args"] = py::dict("check_same_thread"_a = false);
        if (layout.private_file) {
            create_private_file(url);
        }
    }
    return bridge::import_attr("sqlalchemy", "create_engine")(url, **kwargs);
}

} // namespace

void init_sessions(bridge::Module &m, const DatabaseLayout &layout) {
    bridge::import_names(m, "sqlalchemy.orm", {"Session"});
    py::object os = bridge::import_module("os");

    py::object data_dir = bridge::import_attr("platformdirs", "user_data_dir")(
        "appname"_a = "tamrix_helmsy", "appauthor"_a = "tamrix");
    m.attr("USER_DATA_DIR") = data_dir;
    py::object environ = os.attr("environ");
    const char *variable = layout.dsn_variable;
    const bool has_dsn = environ.contains(variable);
    const bool dsn_given = has_dsn && !bridge::str(environ[py::str(variable)]).empty();
    if (!dsn_given && !os.attr("path").attr("exists")(data_dir).cast<bool>()) {
        // The folder holds both databases and the stored login: its owner's alone.
        os.attr("makedirs")(data_dir, "mode"_a = 0700, "exist_ok"_a = true);
    }
    m.attr("SQLITE_DB_PATH") = os.attr("path").attr("join")(data_dir, layout.file_name);
    m.attr("_dsn") = has_dsn ? py::object(environ[py::str(variable)])
                             : py::object(py::str("sqlite:///") + m.attr("SQLITE_DB_PATH"));
    m.attr("_engine") = py::none();
    m.attr(layout.registry_attr) = py::none();
    m.attr("__migrated") = false;
    // The URL of the database the flag above stands for: a new engine on another database is
    // migrated again.
    m.attr("_migrated_url") = py::none();
    m.attr("_lock") = bridge::import_attr("threading", "RLock")();

    bridge::def(m,
                Function("get_dsn", "").returns("str").doc("Get the datasource name").impl([m]() {
                    return m.attr("_dsn");
                }));

    bridge::def(m, Function("_generate_shortuuid", "")
                       .returns("str")
                       .doc("Generates a short uuid string")
                       .impl([]() { return bridge::import_attr("shortuuid", "uuid")(); }));

    // Every new SQLite connection gets the SQL function shortuuid(); the driver connection
    // itself tells whether it is SQLite, whatever the URL's spelling.
    py::object shortuuid = m.attr("_generate_shortuuid");
    bridge::def(m, Function("on_connect", "dbapi_connection, _connection_record")
                       .doc("Register the shortuuid() SQL function on a new SQLite connection")
                       .impl([shortuuid](py::object dbapi_connection, py::object) {
                           if (py::isinstance(dbapi_connection,
                                              bridge::import_attr("sqlite3", "Connection"))) {
                               dbapi_connection.attr("create_function")("shortuuid", 0, shortuuid);
                           }
                       }));

    const DatabaseLayout lay = layout;
    bridge::def(m, Function("get_engine", "")
                       .impl([m, lay]() mutable -> py::object {
                           if (!m.attr("_engine").is_none()) {
                               return m.attr("_engine");
                           }
                           LockGuard guard(m.attr("_lock"));
                           if (!m.attr("_engine").is_none()) {
                               return m.attr("_engine");
                           }
                           py::object engine = build_engine(m, lay);
                           m.attr("_engine") = engine;
                           bridge::import_attr("sqlalchemy", "event")
                               .attr("listens_for")(engine, "connect")(m.attr("on_connect"));
                           return engine;
                       })
                       .doc("The database engine of the process, made on first use from the data "
                            "source name (thread-safe)."));

    bridge::def(m, Function(layout.registry_getter, "")
                       .returns("Session")
                       .doc("The thread-scoped session registry of the database")
                       .impl([m, lay]() mutable -> py::object {
                           if (!m.attr(lay.registry_attr).is_none()) {
                               return m.attr(lay.registry_attr);
                           }
                           LockGuard guard(m.attr("_lock"));
                           if (m.attr(lay.registry_attr).is_none()) {
                               py::object engine = m.attr("get_engine")();
                               py::object maker = bridge::import_attr(
                                   "sqlalchemy.orm", "sessionmaker")("bind"_a = engine);
                               m.attr(lay.registry_attr) =
                                   bridge::import_attr("sqlalchemy.orm", "scoped_session")(maker);
                           }
                           return m.attr(lay.registry_attr);
                       }));

    bridge::def(
        m, Function("get_session", "").doc("Get a valid db session").impl([m, lay]() mutable {
            py::object registry = m.attr(lay.registry_getter)();
            auto migrated = [&]() {
                py::object engine = m.attr("_engine");
                return m.attr("__migrated").cast<bool>() && !engine.is_none() &&
                       m.attr("_migrated_url").equal(engine.attr("url"));
            };
            if (!migrated()) {
                LockGuard guard(m.attr("_lock"));
                if (!migrated()) {
                    py::object engine = m.attr("_engine");
                    if (engine.is_none()) {
                        bridge::raise_value_error("Unable to find engine");
                    }
                    bridge::import_module(lay.migrate_module).attr("migrate")(engine, registry);
                    m.attr("_migrated_url") = engine.attr("url");
                    m.attr("__migrated") = true;
                }
            }
            return lay.session_is_registry ? registry : registry();
        }));

    bridge::def(m,
                Function("close_session", "").doc("Close the calling thread's session").impl([m]() {
                    m.attr("get_session")().attr("close")();
                }));
}

namespace models::session {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Engine and sessions of the library database";
    init_sessions(m, DatabaseLayout{
                         .dsn_variable = "TAMRIX_HELMSY_DSN",
                         .file_name = "tamrix_helmsy_core.db",
                         .serializer_module = "tamrix_helmsy.core.db.serializer",
                         .migrate_module = "tamrix_helmsy.core.db.migrate",
                         .registry_attr = "_Session",
                         .registry_getter = "get_session_factory",
                         .session_is_registry = true,
                         // It holds the user's data: histograms of category values among them.
                         .private_file = true,
                     });
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.session",
                                               bridge::ModuleKind::Module, &init};

} // namespace models::session

} // namespace tamrix_helmsy::core::db
