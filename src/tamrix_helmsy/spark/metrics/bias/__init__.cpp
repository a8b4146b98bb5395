// Package tamrix_helmsy.spark.metrics.bias: the Spark fairness metrics and the group difference,
// registered on import.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::metrics::bias {

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.spark.metrics.bias.metrics";
    bridge::eager_exports(m,
                          {{"spark_demographic_parity", module},
                           {"spark_equal_odds_tnr", module},
                           {"spark_equal_odds_tpr", module},
                           {"spark_equal_opportunity", module},
                           {"spark_metric_diff", module}},
                          {"spark_equal_odds_tnr", "spark_demographic_parity",
                           "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_metric_diff"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.bias",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics::bias
