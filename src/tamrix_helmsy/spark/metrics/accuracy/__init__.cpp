// Package tamrix_helmsy.spark.metrics.accuracy: the Spark accuracy metrics, registered on import.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::metrics::accuracy {

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.spark.metrics.accuracy.metrics";
    bridge::eager_exports(m,
                          {{"spark_accuracy", module},
                           {"spark_true_pos_rate", module},
                           {"spark_true_neg_rate", module}},
                          {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.accuracy",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics::accuracy
