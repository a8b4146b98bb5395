// Package tamrix_helmsy.core.snapshots.snapshot_scans: the scan classes run on snapshots.
// Each class is resolved from its own module on first use.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Scans of snapshots";
    const std::string prefix = "tamrix_helmsy.core.snapshots.snapshot_scans.";
    const std::vector<std::pair<std::string, std::string>> exports = {
        {"AbstractSnapshotScan", prefix + "abstract_scan"},
        {"AccuracyMetricScan", prefix + "accuracy_scans"},
        {"BiasMetricScan", prefix + "bias_metrics_scans"},
        {"CategoricalDataMetricsScan", prefix + "categorical_data_metrics_scan"},
        {"ConceptDriftMetricScan", prefix + "concept_drift_metrics_scan"},
        {"DatasetDuplicateRowScan", prefix + "duplicate_row_scans"},
        {"DemographicLeakageScan", prefix + "leakage_scans"},
        {"DistributionChangeMetricScan", prefix + "distribution_change_snapshot"},
        {"DriftMetricScan", prefix + "drift_metrics_scan"},
        {"MissingDataScan", prefix + "missing_data_scans"},
        {"MissingUnknownFeatureCategoryScan", prefix + "missing_unknown_feature_scan"},
        {"MixedDatatypesMetricScan", prefix + "mixed_datatypes_scan"},
        {"OutlierScan", prefix + "outlier_scans"},
        {"SparsityScan", prefix + "sparsity_scans"},
        {"TargetDriftMetricScan", prefix + "drift_metrics_scan"},
        {"TargetLeakageScan", prefix + "leakage_scans"},
    };
    bridge::lazy_exports(m, exports);
    py::list all;
    for (const auto &entry : exports) {
        all.append(entry.first);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.snapshot_scans",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans
