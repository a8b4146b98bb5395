// tamrix_helmsy.core.db.migrate: brings a library database to the current schema.
//
// Tables are created from the records' metadata, the database gets its identifier, then the
// packaged SQL scripts that do not yet count as applied run in version order, each together with
// the record of its name. A new database records every script without running it.
// The engine database migrates with the same code (`init_migrate`), from its own models and
// scripts folder.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/sql_split.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::core::db {

using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

bool web_api_mode() {
    return bridge::import_module("sys").attr("modules").contains("tamrix_web_api");
}

// The scripts are ours and written in UTF-8, whatever the locale says.
std::string read_script(py::handle path) {
    py::object file = bridge::builtin("open")(path, "r", "encoding"_a = "utf-8-sig");
    std::string content;
    try {
        content = file.attr("read")().cast<std::string>();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return content;
}

} // namespace

void init_migrate(bridge::Module &m, const MigrationLayout &layout) {
    bridge::import_names(m, "typing", {"List", "Set"});
    py::object logger = bridge::import_attr("logging", "getLogger")(layout.logger_name);
    m.attr("log") = logger;
    const std::string models_package = layout.models_package;
    auto models = [models_package]() { return bridge::import_module(models_package); };
    const std::string sample_path_module = layout.sample_path_module;
    const std::string folder_name = layout.folder;
    // Found anew on every call, as the scripts are package data beside the loaded package.
    auto package_migrations_folder = [sample_path_module, folder_name]() {
        return bridge::import_attr(sample_path_module, "_get_sample_data_path")(folder_name);
    };

    py::object migration_cls =
        bridge::make_dataclass(m,
                               ClassDef("Migration")
                                   .doc("A migration script available in a migrations folder")
                                   .field("name", "str")
                                   .field("version", "int")
                                   .field("webapi", "bool"),
                               py::dict("frozen"_a = true));

    py::object version_error = ClassDef("MigrationVersionError")
                                   .bases("ValueError")
                                   .doc("A migration script whose name holds no version number")
                                   .build(m);

    bridge::def(m, Function("get_available_migrations", "migration_path")
                       .returns("List[Migration]")
                       .doc("List the *.sql scripts of a folder in the order they apply")
                       .impl([migration_cls, version_error](py::object migration_path) {
                           py::object folder =
                               bridge::import_attr("pathlib", "Path")(migration_path);
                           py::object search = bridge::import_attr("re", "search");
                           py::list found;
                           for (py::handle entry : folder.attr("glob")("*.sql")) {
                               if (!entry.attr("is_file")().cast<bool>()) {
                                   continue;
                               }
                               py::str name = entry.attr("name");
                               py::object match = search(R"(\d+)", name);
                               if (match.is_none()) {
                                   bridge::raise(version_error, "No matching version found for " +
                                                                    name.cast<std::string>());
                               }
                               py::object version = bridge::builtin("int")(match.attr("group")(0));
                               bool webapi = name.cast<std::string>().ends_with(".webapi.sql");
                               found.append(migration_cls(name, version, webapi));
                           }
                           return bridge::builtin("sorted")(
                               found, "key"_a = bridge::import_attr("operator", "attrgetter")(
                                          "version", "webapi"));
                       }));

    bridge::def(
        m, Function("get_applied_migrations", "session, all_migrations, is_web")
               .returns("Set[str]")
               .doc("Names of the scripts that count as applied to the database")
               .impl([models](py::object session, py::object all_migrations, py::object is_web) {
                   py::set applied;
                   py::object pkg = models();
                   py::object row =
                       session.attr("query")(pkg.attr("SchemaVersion")).attr("first")();
                   if (!row.is_none()) {
                       py::object max_numbered = row.attr("version");
                       const bool web = py::bool_(is_web);
                       for (py::handle mig : all_migrations) {
                           if (mig.attr("webapi").cast<bool>() && !web) {
                               continue;
                           }
                           const std::string name = bridge::str(mig.attr("name"));
                           if (name.starts_with("version") &&
                               mig.attr("version").attr("__le__")(max_numbered).cast<bool>()) {
                               applied.add(mig.attr("name"));
                           }
                       }
                   }
                   py::object rows =
                       session.attr("query")(pkg.attr("Migration").attr("name")).attr("all")();
                   for (py::handle r : rows) {
                       applied.add(r[py::int_(0)]);
                   }
                   return applied;
               }));

    bridge::def(m, Function("execute_sql_file", "session, filename, migration_path=None")
                       .doc("Run the statements of one migration script in the session (no commit)")
                       .impl([package_migrations_folder](py::object session, py::object filename,
                                                         py::object migration_path) {
                           py::object folder =
                               migration_path.is_none()
                                   ? package_migrations_folder()
                                   : bridge::import_attr("pathlib", "Path")(migration_path);
                           const std::string script = read_script(
                               bridge::import_attr("operator", "truediv")(folder, filename));
                           std::vector<std::string> statements;
                           {
                               py::gil_scoped_release release;
                               statements = kernels::split_sql_statements(script);
                           }
                           py::object text = bridge::import_attr("sqlalchemy", "text");
                           for (const auto &statement : statements) {
                               session.attr("execute")(text(py::str(statement)));
                           }
                       }));

    bridge::def(m, Function("apply_migrations_in_folder", "session, migration_path")
                       .doc("Run and record the scripts of a folder that are not applied yet")
                       .impl([m, logger, models](py::object session, py::object migration_path) {
                           py::object migrations =
                               m.attr("get_available_migrations")(migration_path);
                           const bool is_web_api = web_api_mode();
                           py::set applied =
                               m.attr("get_applied_migrations")(session, migrations, is_web_api);
                           const bool is_new_install = py::len(applied) == 0;
                           py::object record = models().attr("Migration");
                           for (py::handle mig : migrations) {
                               if (mig.attr("webapi").cast<bool>() && !is_web_api) {
                                   continue;
                               }
                               py::object name = mig.attr("name");
                               if (applied.contains(name)) {
                                   continue;
                               }
                               if (!is_new_install) {
                                   if (is_web_api) {
                                       logger.attr("info")("Applying %s", name);
                                   }
                                   m.attr("execute_sql_file")(session, name, migration_path);
                               }
                               session.attr("add")(record("name"_a = name));
                               session.attr("commit")();
                           }
                       }));

    // Processes opening a new database at the same moment would each find tables missing and
    // scripts unapplied. The whole migration is one transaction under the database's write
    // lock: the first one migrates, the others wait and then find everything in place. The
    // session joins that transaction, so its commits (one per script) do not end it; a failure
    // undoes the whole migration.
    const std::string lock_name = models_package + ".migrate";
    bridge::def(
        m,
        Function("migrate", "engine, SessionClass")
            .doc("Bring the database behind engine to the current schema")
            .impl([m, models, package_migrations_folder, lock_name](py::object engine, py::object) {
                py::object pkg = models();
                py::object connection = engine.attr("connect")();
                py::object session = py::none();
                try {
                    bridge::import_attr("tamrix_helmsy.core.db.models.base",
                                        "lock_for_write")(connection, lock_name);
                    pkg.attr("Base").attr("metadata").attr("create_all")("bind"_a = connection);
                    session =
                        bridge::import_attr("sqlalchemy.orm", "Session")("bind"_a = connection);
                    py::object config = pkg.attr("Config");
                    py::object key = config.attr("UUID");
                    if (config.attr("get")(session, key).is_none()) {
                        config.attr("set")(session, key,
                                           py::str(bridge::import_attr("uuid", "uuid1")()));
                        session.attr("commit")();
                    }
                    m.attr("apply_migrations_in_folder")(session, package_migrations_folder());
                    session.attr("close")();
                    connection.attr("commit")();
                } catch (...) {
                    if (!session.is_none()) {
                        session.attr("close")();
                    }
                    connection.attr("close")();
                    throw;
                }
                connection.attr("close")();
            }));
}

namespace migrate {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Schema migration of the library database";
    init_migrate(m, MigrationLayout{
                        .models_package = "tamrix_helmsy.core.db.models",
                        .logger_name = "tamrix_helmsy.core.db.migrate",
                        .sample_path_module = "tamrix_helmsy.core.utils",
                        .folder = "db/migrations",
                    });
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.migrate",
                                               bridge::ModuleKind::Module, &init};

} // namespace migrate

} // namespace tamrix_helmsy::core::db
