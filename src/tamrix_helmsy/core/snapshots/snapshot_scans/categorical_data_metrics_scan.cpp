// tamrix_helmsy.core.snapshots.snapshot_scans.categorical_data_metrics_scan: the categorical-data
// metrics of each categorical feature, base dataset against comparison dataset, tested against
// threshold intervals.
//
// A category of the comparison data that the base data lacks is the problem: by default only
// the upper bound of (0.0, 1.0) is tested, so one new category passes and two are reported.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/per_feature_scan.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::categorical_data_metrics_scan {

namespace py = pybind11;
using namespace pybind11::literals;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for categorical data metrics";
    per_feature::build(
        m, {"CategoricalDataMetricsScan",
            "Tests the categorical-data metrics of each categorical feature of a snapshot's base "
            "dataset against the same column of its comparison dataset.",
            "scan_categorical_data_metrics",
            "tamrix_helmsy.core.metrics.categorical_data.metrics",
            "Unable to scan for categorical data issues on this snapshot as it missing datasets "
            "to run on.",
            "categorical data",
            "categorical_data_metric_functions",
            "Categorical data metric '",
            true,
            "categorical_features",
            true,
            false,
            {"CATEGORICAL_DATA_METRICS_REGISTRY", "CategoricalDataMetric",
             "Scan for categorical data issues. This scan analyzes categorical features in the "
             "dataset for issues such as missing categories.",
             false, true, py::make_tuple(0.0, 1.0), true, "DATA_ISSUES", py::make_tuple(0, 1),
             py::dict("features"_a = py::none(), "comparison_dataset"_a = py::none())}});
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.categorical_data_metrics_scan",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::categorical_data_metrics_scan
