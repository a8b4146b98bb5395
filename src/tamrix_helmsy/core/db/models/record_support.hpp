// Shared set-up of the record modules: the names their column declarations use.
#pragma once

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::db::models {

namespace py = pybind11;

// Imports into `m` the typing and SQLAlchemy names used in column declarations, the shared
// `Base` and the default makers of `base` (`_utc_now`, `_local_now`, `_new_short_id`) from the
// database's base module.
inline void record_namespace(bridge::Module &m,
                             const char *base_module = "tamrix_helmsy.core.db.models.base") {
    bridge::import_names(m, "typing", {"List", "Optional"});
    bridge::import_names(m, "datetime", {"datetime"});
    bridge::import_names(m, "sqlalchemy",
                         {"Boolean", "DateTime", "Float", "ForeignKey", "Integer", "JSON", "String",
                          "TIMESTAMP", "UniqueConstraint"});
    bridge::import_names(m, "sqlalchemy.orm",
                         {"Mapped", "backref", "mapped_column", "relationship"});
    m.attr("SAEnum") = bridge::import_attr("sqlalchemy", "Enum");
    bridge::import_names(m, base_module, {"Base", "_local_now", "_new_short_id", "_utc_now"});
}

// The bookkeeping tables every database of the system has, declared on the `Base` of `m` (see
// record_namespace): "config" (`Config`; its text form is its repr when `text_is_repr`, else its
// str only), "migration" (`Migration`) and "schema_version" (`SchemaVersion`).
py::object define_config_record(bridge::Module &m, bool text_is_repr);
py::object define_migration_record(bridge::Module &m);
py::object define_schema_version_record(bridge::Module &m);

// A Python expression evaluated in the record module (column and relationship declarations).
inline py::object expr(py::handle m, const std::string &text) { return bridge::eval_in(m, text); }

// The short-identifier primary key shared by most records.
inline py::object short_id_column(py::handle m, bool indexed = false) {
    return expr(m, indexed ? "mapped_column(String, primary_key=True, index=True, "
                             "default=_new_short_id)"
                           : "mapped_column(String, primary_key=True, default=_new_short_id)");
}

inline py::object created_column(py::handle m) {
    return expr(m, "mapped_column(TIMESTAMP, default=_utc_now)");
}

inline py::object modified_column(py::handle m) {
    return expr(m, "mapped_column(TIMESTAMP, onupdate=_utc_now)");
}

} // namespace tamrix_helmsy::core::db::models
