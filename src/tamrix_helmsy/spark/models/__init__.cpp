// Package tamrix_helmsy.spark.models: the precalculated Spark model and the Spark predictions
// calculation, registered on import.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::models {

void init(bridge::Module &m) {
    const std::string module = "tamrix_helmsy.spark.models.model";
    bridge::eager_exports(
        m, {{"SparkPrecalculatedModel", module}, {"predictions_from_sklearn", module}},
        {"SparkPrecalculatedModel", "predictions_from_sklearn"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.models",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::models
