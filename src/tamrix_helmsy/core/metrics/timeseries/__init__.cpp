// Package tamrix_helmsy.core.metrics.timeseries: the public names of the time-series profile
// family.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::timeseries {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Time series profiles";
    const std::vector<std::string> names = {"TIMESERIES_METRICS_REGISTRY",
                                            "proxy_timeseries_metric",
                                            "timeseries_metric",
                                            "TimeseriesMetric",
                                            "get_proxy_metric_handler",
                                            "register_timeseries_metric",
                                            "reset_metric_registry",
                                            "regularity_stl_decomposition_profile",
                                            "regularity_acf_pacf_analysis_profile",
                                            "regularity_statistical_distribution_profile",
                                            "regularity_stationarity_checks_profile",
                                            "anomalies_value_consistency_profile",
                                            "anomalies_statistical_drift_profile",
                                            "rca_residual_diagnostics_profile",
                                            "rca_model_overfitting_check_profile",
                                            "rca_seasonality_strength_check_profile"};
    bridge::import_names(m, "tamrix_helmsy.core.metrics.timeseries.metrics", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.timeseries",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::timeseries
