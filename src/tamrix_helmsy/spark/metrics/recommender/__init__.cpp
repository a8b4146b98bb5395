// Package tamrix_helmsy.spark.metrics.recommender: the Spark recommender metrics, registered on
// import. Reconstruction loss is registered too but is importable from the module only.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/metrics/recommender/exports_internal.hpp"

namespace tamrix_helmsy::spark::metrics::recommender {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark recommender metrics";
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string &name : exported_names()) {
        names.emplace_back(name, kMetricsModule);
    }
    bridge::eager_exports(m, names, exported_names());
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.recommender",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics::recommender
