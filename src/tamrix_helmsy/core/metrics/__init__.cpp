// Package tamrix_helmsy.core.metrics: the family and handler decorators of the metric families
// that other packages extend. Each family keeps its own registry in its own package; importing
// this package loads the families so their built-in metrics are registered.
//
// Families that are not part of this build yet resolve their names on first access.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy",
                         {"accuracy_metric", "proxy_accuracy_metric"});
    bridge::lazy_exports(m, {{"bias_metric", "tamrix_helmsy.core.metrics.bias"},
                             {"proxy_bias_metric", "tamrix_helmsy.core.metrics.bias"},
                             {"encoding_metric", "tamrix_helmsy.core.metrics.encodings"},
                             {"proxy_encoding_metric", "tamrix_helmsy.core.metrics.encodings"},
                             {"proxy_recommender_metric", "tamrix_helmsy.core.metrics.recommender"},
                             {"recommender_metric", "tamrix_helmsy.core.metrics.recommender"},
                             {"proxy_timeseries_metric", "tamrix_helmsy.core.metrics.timeseries"},
                             {"timeseries_metric", "tamrix_helmsy.core.metrics.timeseries"}});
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
