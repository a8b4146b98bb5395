// tamrix_helmsy.core.db.models.base: the declarative base every record derives from, the
// defaults shared by the records, and the race-free find-or-create of keyed records.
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

void init(bridge::Module &m) {
    m.attr("__doc__") = "Declarative base of the library database records";
    bridge::import_names(m, "typing", {"Any", "Type"});
    init_declarative_base(m);

    // Looks a record up by its identifying columns and inserts it when missing. The insert is
    // flushed at once inside a savepoint, so a second look-up in the same session finds it, and
    // a concurrent insert of the same key (refused by the table's unique key) is undone and the
    // other writer's row is returned instead of a duplicate.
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
                   py::object record = record_class(**values);
                   py::object nested = session.attr("begin_nested")();
                   session.attr("add")(record);
                   try {
                       nested.attr("commit")();
                   } catch (py::error_already_set &e) {
                       if (!e.matches(bridge::import_attr("sqlalchemy.exc", "IntegrityError"))) {
                           throw;
                       }
                       nested.attr("rollback")();
                       found = lookup();
                       if (found.is_none()) {
                           throw;
                       }
                       return found;
                   }
                   return record;
               }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.base",
                                               bridge::ModuleKind::Module, &init};

} // namespace models::base

} // namespace tamrix_helmsy::core::db
