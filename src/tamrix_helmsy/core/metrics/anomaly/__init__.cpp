// Package tamrix_helmsy.core.metrics.anomaly: the anomaly scores of its module `metrics`, offered
// to users' code (nothing in the library imports them).
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::anomaly {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Per-value anomaly scores of numeric series";
    const char *names[] = {"ANOMALY_METRICS_REGISTRY",
                           "proxy_anomaly_metric",
                           "get_proxy_metric_handler",
                           "anomaly_metric",
                           "zscore",
                           "mad",
                           "iqr",
                           "reset_metric_registry"};
    py::object metrics = bridge::import_module("tamrix_helmsy.core.metrics.anomaly.metrics");
    py::list all;
    for (const char *name : names) {
        m.attr(name) = metrics.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.anomaly",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::anomaly
