// Package tamrix_helmsy.core.metrics.accuracy: the public names of the accuracy family.
#include <iterator>
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::accuracy {

namespace py = pybind11;

void init(bridge::Module &m) {
    static const char *const names[] = {"ACCURACY_METRICS_REGISTRY",
                                        "AccuracyMetric",
                                        "accuracy",
                                        "accuracy_metric",
                                        "proxy_accuracy_metric",
                                        "true_neg_rate",
                                        "true_pos_rate",
                                        "reset_accuracy_metric_registry"};
    std::vector<std::string> imported(std::begin(names), std::end(names));
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy.metrics", imported);
    py::list exports;
    for (const char *name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.accuracy",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::accuracy
