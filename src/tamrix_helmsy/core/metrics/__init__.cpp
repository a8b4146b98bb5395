// Package tamrix_helmsy.core.metrics: the family and handler decorators of the metric families
// that other packages extend. Each family keeps its own registry in its own package; importing
// this package loads the families so their built-in metrics are registered.
#include <string>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics {

namespace py = pybind11;

void init(bridge::Module &m) {
    const std::string prefix = "tamrix_helmsy.core.metrics.";
    bridge::import_names(m, prefix + "accuracy", {"accuracy_metric", "proxy_accuracy_metric"});
    bridge::import_names(m, prefix + "bias", {"bias_metric", "proxy_bias_metric"});
    bridge::import_names(m, prefix + "encodings", {"encoding_metric", "proxy_encoding_metric"});
    bridge::import_names(m, prefix + "recommender",
                         {"proxy_recommender_metric", "recommender_metric"});
    bridge::import_names(m, prefix + "timeseries",
                         {"proxy_timeseries_metric", "timeseries_metric"});
    py::list exports;
    for (const char *name :
         {"accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric",
          "proxy_bias_metric", "proxy_encoding_metric", "proxy_recommender_metric",
          "proxy_timeseries_metric", "recommender_metric", "timeseries_metric"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics
