// tamrix_helmsy.core.snapshots.types: the kinds of snapshot scan. A kind's value is the name
// its scans are stored under.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::types {

namespace py = pybind11;
using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Kinds of snapshot scans";
    bridge::import_names(m, "enum", {"Enum"});
    ClassDef kinds("SnapshotScanType");
    kinds.doc("The kinds of snapshot scan, as their scan records store them.");
    kinds.bases("Enum");
    const std::pair<const char *, const char *> members[] = {
        {"ACCURACY_METRICS_RCA", "ACCURACY METRICS RCA"},
        {"ACCURACY_METRICS", "ACCURACY METRICS"},
        {"BIAS_METRICS_RCA", "BIAS METRICS RCA"},
        {"BIAS_METRICS", "BIAS METRICS"},
        {"BIAS_SOURCES", "BIAS SOURCES"},
        {"CONCEPT_DRIFT_METRICS_RCA", "CONCEPT DRIFT METRICS RCA"},
        {"CONCEPT_DRIFT_METRICS", "CONCEPT DRIFT METRICS"},
        {"DATA_ISSUES", "DATA ISSUES"},
        {"DRIFT_METRICS_RCA", "DRIFT METRICS RCA"},
        {"DRIFT_METRICS", "DRIFT METRICS"},
        {"LEAKAGE_SOURCES", "LEAKAGE SOURCES"},
        {"RECOMMENDER_METRICS", "RECOMMENDER METRICS"},
        {"SPARSITY", "SPARSITY"},
        {"MISSING_DATA", "MISSING DATA"},
        {"OUTLIER", "OUTLIER"},
        {"DISTRIBUTION_CHANGE", "DISTRIBUTION_CHANGE"},
        {"DUPLICATE_ROWS", "DUPLICATE_ROWS"},
        {"MIXED_DATATYPES", "MIXED_DATATYPES"},
    };
    for (const auto &[name, value] : members) {
        kinds.attr(name, py::str(value));
    }
    kinds.build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.types",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::types
