// Package tamrix_helmsy.core.metrics.bias: the public names of the fairness metric family.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::bias {

namespace py = pybind11;

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.core.metrics.bias.metrics";
    const std::vector<std::string> names = {"BIAS_METRICS_REGISTRY",
                                            "BiasMetric",
                                            "bias_metric",
                                            "demographic_parity",
                                            "equal_odds_tnr",
                                            "equal_odds_tpr",
                                            "equal_opportunity",
                                            "individual_fairness",
                                            "individual_fairness_cf",
                                            "proxy_bias_metric",
                                            "reset_bias_metric_registry"};
    bridge::import_names(m, module, names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.bias",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::bias
