// tamrix_helmsy.core.db.models.migration: the migration scripts applied to this database.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models {

using bridge::ClassDef;

py::object define_migration_record(bridge::Module &m) {
    return ClassDef("Migration")
        .bases("Base")
        .doc("Define which migrations have been applied to this database")
        .attr("__tablename__", py::str("migration"))
        .field("name", "Mapped[str]", expr(m, "mapped_column(String, primary_key=True)"))
        .field("date", "Mapped[Optional[datetime]]",
               expr(m, "mapped_column(TIMESTAMP, default=_utc_now)"))
        .build(m);
}

namespace migration {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Applied migration scripts";
    record_namespace(m);
    define_migration_record(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.migration",
                                               bridge::ModuleKind::Module, &init};

} // namespace migration

} // namespace tamrix_helmsy::core::db::models
