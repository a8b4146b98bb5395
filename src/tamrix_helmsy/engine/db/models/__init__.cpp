// Package tamrix_helmsy.engine.db.models: the record classes of the engine database. Loading
// the package loads every record module, so the metadata of Base holds the five engine tables
// before the first migration creates them.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Records of the engine database";
    const std::vector<std::pair<std::string, std::string>> order = {
        {"base", "Base"},
        {"config", "Config"},
        {"migration", "Migration"},
        {"model_test", "ModelTestLogs"},
        {"schemaversion", "SchemaVersion"},
        {"telemetry_event", "TelemetryEvent"},
    };
    py::list all;
    for (const auto &[module, name] : order) {
        bridge::import_names(m, "tamrix_helmsy.engine.db.models." + module, {name});
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::db::models
