// Package tamrix_helmsy.core.db.models: every record class of the library database and the way
// into it. Loading the package loads every record module, so the metadata of Base holds the
// whole schema before the first migration.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models {

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "Records of the library database.\n\n"
        "Record classes bear the plain name of what they store. A module that also holds a\n"
        "domain object of the same name takes the record class under the suffix Record\n"
        "(ProjectRecord, ScanRecord, SnapshotRecord); the table keeps its plain name.\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> order = {
        {"base", {"Base"}},
        {"charting", {"ChartSubmission", "DataFeatureProfile"}},
        {"config", {"Config"}},
        {"contributor", {"Contributor"}},
        {"data", {"Data", "DataConfig"}},
        {"model", {"Model"}},
        {"migration", {"Migration"}},
        {"project", {"Project"}},
        {"scan",
         {"Scan", "ScanType", "Metric", "ScanStatus", "Issue", "IssueAggregate", "Segment",
          "ScanConfig"}},
        {"schemaversion", {"SchemaVersion"}},
        {"snapshot", {"Snapshot"}},
        {"user", {"User"}},
        {"session", {"get_session", "get_engine", "get_session_factory"}},
    };
    for (const auto &[module, names] : order) {
        bridge::import_names(m, "tamrix_helmsy.core.db.models." + module, names);
    }
    py::list all;
    for (const char *name : {"Base",
                             "ChartSubmission",
                             "DataFeatureProfile",
                             "Config",
                             "Contributor",
                             "Data",
                             "DataConfig",
                             "Issue",
                             "IssueAggregate",
                             "Metric",
                             "Migration",
                             "Model",
                             "Project",
                             "Scan",
                             "ScanStatus",
                             "ScanConfig",
                             "ScanType",
                             "SchemaVersion",
                             "Segment",
                             "Snapshot",
                             "User",
                             "get_engine",
                             "get_session",
                             "get_session_factory"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::db::models
