// Package tamrix_helmsy.core.metrics.bias: the public names of the group fairness family. The
// neighbour-based individual fairness metrics join the family's module later; until then their
// names say that they are not available yet.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::bias {

namespace py = pybind11;

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.core.metrics.bias.metrics";
    bridge::import_names(m, module,
                         {"BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric",
                          "demographic_parity", "equal_odds_tnr", "equal_odds_tpr",
                          "equal_opportunity", "proxy_bias_metric", "reset_bias_metric_registry"});
    bridge::lazy_exports(m, {{"individual_fairness", module}, {"individual_fairness_cf", module}});
    // The export list names what a star import can bind: the two later metrics join it with
    // their definitions (between "equal_opportunity" and "proxy_bias_metric").
    py::list exports;
    for (const char *name :
         {"BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity",
          "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "proxy_bias_metric",
          "reset_bias_metric_registry"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.bias",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::bias
