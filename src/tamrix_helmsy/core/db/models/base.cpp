// tamrix_helmsy.core.db.models.base: the declarative base every record derives from, the
// defaults shared by the records, the race-free find-or-create of keyed records and the
// database-level write lock of the look-ups that no unique key guards.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::core::db {

using namespace pybind11::literals;
using bridge::Function;

void init_declarative_base(bridge::Module &m) {
    m.attr("Base") = bridge::import_attr("sqlalchemy.orm", "declarative_base")();

    bridge::def(m, Function("_utc_now", "").doc("The current UTC time without zone").impl([]() {
        py::object datetime = bridge::import_attr("datetime", "datetime");
        return datetime.attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"))
            .attr("replace")("tzinfo"_a = py::none());
    }));
    bridge::def(m, Function("_local_now", "").doc("The current local time without zone").impl([]() {
        return bridge::import_attr("datetime", "datetime").attr("now")();
    }));
    bridge::def(
        m, Function("_new_short_id", "").returns("str").doc("A new short identifier").impl([]() {
            return bridge::import_attr("shortuuid", "uuid")();
        }));
}

namespace models::base {

namespace {

// Starts the SQLite transaction of `connection` as a writing one, unless one is under way. The
// driver opens transactions only in front of data changes: a savepoint outside one would start
// a transaction of its own that its release commits at once, and a transaction that reads
// before it writes can be refused the write lock without waiting for it.
void begin_sqlite_write(py::object connection) {
    if (bridge::str(connection.attr("dialect").attr("name")) != "sqlite") {
        return;
    }
    py::object raw = connection.attr("connection").attr("dbapi_connection");
    if (!py::bool_(raw.attr("in_transaction"))) {
        connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    }
}

// The insert is flushed at once inside a savepoint, so a later look-up in the same session finds
// it, and a concurrent insert of the same key (refused by the table's unique key) is undone and
// the other writer's row is returned instead of a duplicate.
template <class Lookup>
py::object add_unless_taken(py::object session, py::object record, Lookup &&lookup) {
    begin_sqlite_write(session.attr("connection")());
    py::object nested = session.attr("begin_nested")();
    session.attr("add")(record);
    try {
        nested.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!e.matches(bridge::import_attr("sqlalchemy.exc", "IntegrityError"))) {
            throw;
        }
        nested.attr("rollback")();
        py::object found = lookup();
        if (found.is_none()) {
            throw;
        }
        return found;
    }
    return record;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Declarative base of the library database records";
    bridge::import_names(m, "typing", {"Any", "Type"});
    init_declarative_base(m);

    // A look-up-or-create that no unique key can guard (project names may repeat by design,
    // the schema itself is being created) runs under this lock: the check and the insert then
    // see every writer of other processes before or after them, never in between. SQLite has
    // one write lock per file, taken up front by an immediate transaction; PostgreSQL gets a
    // transaction-scoped advisory lock per name, so unrelated writers are not held up. A
    // session first commits what it still has pending, so the lock starts a transaction of its
    // own and the caller's next commit (or rollback) releases it.
    bridge::def(m,
                Function("lock_for_write", "bind, name: str")
                    .returns("None")
                    .doc("Hold the database's write lock named name until the current transaction "
                         "of bind (a connection or a session) ends")
                    .impl([](py::object bind, py::object name) {
                        py::object connection = bind;
                        if (!py::hasattr(bind, "exec_driver_sql")) {
                            bind.attr("commit")();
                            connection = bind.attr("connection")();
                        }
                        // An immediate transaction cannot start inside another one; a SQLite
                        // connection already writing holds the file's write lock anyway.
                        begin_sqlite_write(connection);
                        if (bridge::str(connection.attr("dialect").attr("name")) == "postgresql") {
                            py::object digest = bridge::import_attr("hashlib", "blake2b")(
                                py::str(name).attr("encode")("utf-8"), "digest_size"_a = 8);
                            py::object key = bridge::builtin("int").attr("from_bytes")(
                                digest.attr("digest")(), "big", "signed"_a = true);
                            connection.attr("execute")(bridge::import_attr("sqlalchemy", "text")(
                                                           "SELECT pg_advisory_xact_lock(:key)"),
                                                       py::dict("key"_a = key));
                        }
                    }));

    bridge::def(m, Function("add_unless_taken", "session, record, lookup")
                       .doc("Insert record; when a unique key refuses it because another writer "
                            "stored the same key first, return what lookup() finds instead")
                       .impl([](py::object session, py::object record, py::object lookup) {
                           return add_unless_taken(session, record, [&] { return lookup(); });
                       }));

    // Looks a record up by its identifying columns and inserts it when missing.
    bridge::def(
        m, Function("find_or_create", "session, record_class, **values")
               .doc("The record of record_class whose columns equal values, inserted if missing")
               .impl([](py::object session, py::object record_class, py::dict values) {
                   auto lookup = [&]() {
                       return session.attr("query")(record_class)
                           .attr("filter_by")(**values)
                           .attr("one_or_none")();
                   };
                   py::object found = lookup();
                   if (!found.is_none()) {
                       return found;
                   }
                   return add_unless_taken(session, record_class(**values), lookup);
               }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.base",
                                               bridge::ModuleKind::Module, &init};

} // namespace models::base

} // namespace tamrix_helmsy::core::db
