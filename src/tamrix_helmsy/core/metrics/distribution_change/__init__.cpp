// Package tamrix_helmsy.core.metrics.distribution_change: the public names of the
// distribution-change metric family.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::distribution_change {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Distribution-change metrics";
    const std::vector<std::string> names = {"DISTRIBUTION_CHANGE_METRICS_REGISTRY",
                                            "DistributionChangeMetric",
                                            "proxy_distribution_change_metric",
                                            "get_proxy_metric_handler",
                                            "register_distribution_change_metric",
                                            "distribution_change_metric",
                                            "kolmogorov_smirnov",
                                            "anderson_darling",
                                            "reset_metric_registry"};
    bridge::import_names(m, "tamrix_helmsy.core.metrics.distribution_change.metrics", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.distribution_change",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::distribution_change
