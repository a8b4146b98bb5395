// Package tamrix_helmsy.spark.metrics.encodings: the Spark embedding metrics, registered on import.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::metrics::encodings {

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.spark.metrics.encodings.metrics";
    bridge::eager_exports(m, {{"spark_encoding_drift", module}, {"spark_hypercube_iou", module}},
                          {"spark_hypercube_iou", "spark_encoding_drift"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.encodings",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics::encodings
