// Package tamrix_helmsy.core.metrics.encodings: the public names of the encoding metric family.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::encodings {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Encoding metrics";
    const std::vector<std::string> names = {
        "ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift",
        "encoding_metric",           "hypercube_iou",  "proxy_encoding_metric"};
    bridge::import_names(m, "tamrix_helmsy.core.metrics.encodings.metrics", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.encodings",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::encodings
