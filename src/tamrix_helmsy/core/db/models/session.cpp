// tamrix_helmsy.core.db.models.session: the one way into the library database.
//
// The URL is fixed when the module loads; the engine, the thread-scoped session registry and
// the schema migration are made on first use, under one lock, so threads asking for their first
// session at the same time build one engine and migrate the database once.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::session {

using bridge::Function;
using namespace pybind11::literals;

namespace {

constexpr const char *kDsnVariable = "TAMRIX_HELMSY_DSN";

// Holds a Python lock for one scope; waiting releases the GIL like any Python `with lock`.
class LockGuard {
public:
    explicit LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the library database lock");
        }
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    py::object lock_;
};

bool is_sqlite(py::handle url) { return bridge::str(url.attr("get_backend_name")()) == "sqlite"; }

py::object build_engine(bridge::Module &m) {
    py::object dsn = m.attr("_dsn");
    if (dsn.is_none() || bridge::str(dsn.attr("strip")()).empty()) {
        bridge::raise_value_error(
            std::string(kDsnVariable) +
            " is set but empty: give it a database URL, or unset it to use the default SQLite "
            "file");
    }
    py::object url = bridge::import_attr("sqlalchemy.engine", "make_url")(dsn);
    py::dict kwargs;
    kwargs["json_serializer"] =
        bridge::import_attr("tamrix_helmsy.core.db.serializer", "json_serializer");
    if (is_sqlite(url)) {
        // Pooled connections serve the session of whichever thread takes them.
        kwargs["connect_args"] = py::dict("check_same_thread"_a = false);
    }
    return bridge::import_attr("sqlalchemy", "create_engine")(url, **kwargs);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Engine and sessions of the library database";
    bridge::import_names(m, "sqlalchemy.orm", {"Session"});
    py::object os = bridge::import_module("os");

    py::object data_dir = bridge::import_attr("platformdirs", "user_data_dir")(
        "appname"_a = "tamrix_helmsy", "appauthor"_a = "tamrix");
    m.attr("USER_DATA_DIR") = data_dir;
    py::object environ = os.attr("environ");
    const bool has_dsn = environ.contains(kDsnVariable);
    const bool dsn_given = has_dsn && !bridge::str(environ[py::str(kDsnVariable)]).empty();
    if (!dsn_given && !os.attr("path").attr("exists")(data_dir).cast<bool>()) {
        os.attr("makedirs")(data_dir, "exist_ok"_a = true);
    }
    m.attr("SQLITE_DB_PATH") = os.attr("path").attr("join")(data_dir, "tamrix_helmsy_core.db");
    m.attr("_dsn") = has_dsn ? py::object(environ[py::str(kDsnVariable)])
                             : py::object(py::str("sqlite:///") + m.attr("SQLITE_DB_PATH"));
    m.attr("_engine") = py::none();
    m.attr("_Session") = py::none();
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

    bridge::def(m, Function("get_engine", "").impl([m]() mutable -> py::object {
        if (!m.attr("_engine").is_none()) {
            return m.attr("_engine");
        }
        LockGuard guard(m.attr("_lock"));
        if (!m.attr("_engine").is_none()) {
            return m.attr("_engine");
        }
        py::object engine = build_engine(m);
        const bool sqlite = is_sqlite(engine.attr("url"));
        py::object shortuuid = m.attr("_generate_shortuuid");
        py::object on_connect =
            Function("on_connect", "dbapi_connection, _connection_record")
                .impl([sqlite, shortuuid](py::object dbapi_connection, py::object) {
                    if (sqlite) {
                        dbapi_connection.attr("create_function")("shortuuid", 0, shortuuid);
                    }
                })
                .build(m, "get_engine.<locals>.");
        m.attr("_engine") = engine;
        bridge::import_attr("sqlalchemy", "event")
            .attr("listens_for")(engine, "connect")(on_connect);
        return engine;
    }));

    bridge::def(
        m, Function("get_session_factory", "").returns("Session").impl([m]() mutable -> py::object {
            if (!m.attr("_Session").is_none()) {
                return m.attr("_Session");
            }
            LockGuard guard(m.attr("_lock"));
            if (m.attr("_Session").is_none()) {
                py::object engine = m.attr("get_engine")();
                py::object maker =
                    bridge::import_attr("sqlalchemy.orm", "sessionmaker")("bind"_a = engine);
                m.attr("_Session") = bridge::import_attr("sqlalchemy.orm", "scoped_session")(maker);
            }
            return m.attr("_Session");
        }));

    bridge::def(m, Function("get_session", "").doc("Get a valid db session").impl([m]() mutable {
        py::object factory = m.attr("get_session_factory")();
        auto migrated = [&]() {
            py::object engine = m.attr("_engine");
            return m.attr("__migrated").cast<bool>() && !engine.is_none() &&
                   m.attr("_migrated_url").equal(engine.attr("url"));
        };
        if (migrated()) {
            return factory;
        }
        LockGuard guard(m.attr("_lock"));
        if (!migrated()) {
            py::object engine = m.attr("_engine");
            bridge::import_module("tamrix_helmsy.core.db.migrate").attr("migrate")(engine, factory);
            m.attr("_migrated_url") = engine.attr("url");
            m.attr("__migrated") = true;
        }
        return factory;
    }));

    bridge::def(
        m, Function("close_session", "").impl([m]() { m.attr("get_session")().attr("close")(); }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.session",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::session
