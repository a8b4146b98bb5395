// tamrix_helmsy.core.snapshots.snapshot_scans.mixed_datatypes_scan: the mixed-data-type checks
// of every feature of a snapshot's base dataset (ids and dates aside), tested against
// threshold intervals. The comparison dataset is not read.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/per_feature_scan.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::mixed_datatypes_scan {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for mixed datatypes";
    per_feature::build(
        m,
        {"MixedDatatypesMetricScan",
         "Tests the mixed-data-type checks of each feature of a snapshot's base dataset.",
         "scan_mixed_datatypes_metrics",
         "tamrix_helmsy.core.metrics.mixed_datatypes.metrics",
         "Unable to scan for mixed datatypes issues on this snapshot as it missing datasets to "
         "run on.",
         "mixed datatypes",
         "mixed_datatypes_metric_functions",
         "Calculated drift measure '",
         false,
         nullptr,
         false,
         true,
         {"MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric",
          "Scan for mixed datatypes issues. This scans the base dataset (more specifically the "
          "validation samples of the dataset) for issues where the value of the specified "
          "accuracy metrics are below and/or above the specified thresholds.",
          false, true, py::make_tuple(0.0, 1.0), true, "MIXED_DATATYPES", py::make_tuple(0, 1)}});
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.mixed_datatypes_scan", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::mixed_datatypes_scan
