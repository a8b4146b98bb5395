// Shared set-up of the engine record modules: the library's column namespace on the engine's
// own Base, plus the column types and JSON forms the engine tables have in common.
#pragma once

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/db/models/record_support.hpp"

namespace tamrix_helmsy::engine::db::models {

namespace py = pybind11;
using core::db::models::expr;

constexpr const char *kBaseModule = "tamrix_helmsy.engine.db.models.base";

// The names column declarations use, `Base` and the default makers taken from the engine base,
// and the engine's two column types: `BinaryId` (the 16 bytes of a UUID) and `UTCTimestamp`.
inline void engine_record_namespace(bridge::Module &m) {
    core::db::models::record_namespace(m, kBaseModule);
    bridge::import_names(m, "sqlalchemy.dialects.sqlite", {"VARCHAR"});
    m.attr("SQLiteJSON") = bridge::import_attr("sqlalchemy.dialects.sqlite", "JSON");
    bridge::import_names(m, kBaseModule, {"BinaryId", "UTCTimestamp"});
}

// The stored 16 id bytes as the JSON forms write them: Ascii85 without delimiters.
inline py::object ascii85_text(py::handle id_bytes) {
    return bridge::import_attr("base64", "a85encode")(id_bytes).attr("decode")("ascii");
}

// ISO 8601 text of a stored time; a missing time stays missing.
inline py::object iso_text(py::handle time) {
    return time.is_none() ? py::object(py::none()) : py::object(time.attr("isoformat")());
}

} // namespace tamrix_helmsy::engine::db::models
