// tamrix_helmsy.core.db.models.__template__: the pattern for a new record.
//
// The records package never loads this module, so `Template` is not declared and the table
// "template" never joins the schema. A new record copies it into a module of its own: take
// `Base` from `base`, give the class the plain name of what it stores (prefer "Model" over
// "ModelRecord"), a lower-case `__tablename__`, a primary key and the `created`/`modified` pair,
// then add the module to the package's load list and public list so its table is created.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::template_record {

using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Blank Template for new models";
    record_namespace(m);
    ClassDef("Template")
        .bases("Base")
        .attr("__tablename__", py::str("template"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True)"))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .field("modified", "Mapped[Optional[datetime]]", modified_column(m))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.__template__",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::template_record
