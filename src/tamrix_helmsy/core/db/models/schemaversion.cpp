// tamrix_helmsy.core.db.models.schemaversion: the version of the older numbered scheme.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models {

using bridge::ClassDef;
using bridge::Function;

py::object define_schema_version_record(bridge::Module &m) {
    return ClassDef("SchemaVersion")
        .doc("Stored record of the database schema's version.")
        .bases("Base")
        .attr("__tablename__", py::str("schema_version"))
        .field("version", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True)"))
        .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
            return "<TAMRIX:Schema version " + bridge::str(self.attr("version")) + ">";
        }))
        .build(m);
}

namespace schemaversion {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Define the database schema version";
    record_namespace(m);
    define_schema_version_record(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.schemaversion",
                                               bridge::ModuleKind::Module, &init};

} // namespace schemaversion

} // namespace tamrix_helmsy::core::db::models
