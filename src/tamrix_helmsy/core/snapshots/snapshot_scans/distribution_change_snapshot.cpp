// tamrix_helmsy.core.snapshots.snapshot_scans.distribution_change_snapshot: two-sample tests of
// each continuous feature, base dataset against comparison dataset, whose p-values are tested
// against threshold intervals.
//
// A small p-value says the feature's distribution changed: by default the lower bound of
// (0.05, 1.0) is tested and the upper ignored, so a change is reported as
// "<test>_below_threshold" and an unchanged feature passes.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/per_feature_scan.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::distribution_change_snapshot {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for distribution change";
    per_feature::build(
        m, {"DistributionChangeMetricScan",
            "Tests whether each continuous feature of a snapshot's base dataset is distributed "
            "like the same column of its comparison dataset.",
            "scan_distribution_change_metrics",
            "tamrix_helmsy.core.metrics.distribution_change.metrics",
            "Unable to scan for distribution change issues on this snapshot as it missing "
            "datasets to run on.",
            "distribution change",
            "distribution_change_metric_functions",
            "Calculated drift measure '",
            true,
            "continuous_features",
            false,
            true,
            {"DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric",
             "Scan for distribution chanage issues. This scans the base dataset (more "
             "specifically the validation samples of the dataset) for issues where the value of "
             "the specified accuracy metrics are below and/or above the specified thresholds.",
             false, true, py::make_tuple(0.05, 1.0), true, "DISTRIBUTION_CHANGE"}});
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.distribution_change_snapshot",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::distribution_change_snapshot
