// tamrix_helmsy.engine.db.models.base: the declarative base of the engine database records,
// separate from the library database's, and the column types of the engine tables.
#include "bridge/registry.hpp"
#include "records_internal.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::engine::db::models::base {

using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Declarative base of the engine database records";
    core::db::init_declarative_base(m);
    bridge::import_names(m, "sqlalchemy.types", {"TypeDecorator"});
    bridge::import_names(m, "sqlalchemy.dialects.sqlite", {"BLOB", "TIMESTAMP"});
    bridge::import_names(m, "sqlalchemy.dialects.postgresql", {"BYTEA"});

    // PostgreSQL has no BLOB; its binary type holds the same bytes. SQLite keeps BLOB.
    m.attr("BinaryId") = expr(m, "BLOB().with_variant(BYTEA(), 'postgresql')");

    // A time column without zone whose aware values are stored as their UTC wall-clock time on
    // every database: SQLite drops a zone as it is, PostgreSQL would first shift the value into
    // the server's own zone.
    ClassDef("UTCTimestamp")
        .bases("TypeDecorator")
        .doc("TIMESTAMP without zone holding UTC times")
        .attr("impl", expr(m, "TIMESTAMP"))
        .attr("cache_ok", py::bool_(true))
        .method(Function("process_bind_param", "self, value, dialect")
                    .impl([](py::object, py::object value, py::object) -> py::object {
                        if (value.is_none() || value.attr("tzinfo").is_none()) {
                            return value;
                        }
                        py::object utc = bridge::import_attr("datetime", "timezone").attr("utc");
                        return value.attr("astimezone")(utc).attr("replace")("tzinfo"_a =
                                                                                 py::none());
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.base",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::base
