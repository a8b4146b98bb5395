// Package tamrix_helmsy.core.algorithms: the scoring decision trees of the root-cause searches
// under one import. The drift and metric trees exist once over feature tables and once over
// datasets under one class name; the package binds the first under a name ending in "Pandas"
// and the second under one ending in "Dataset". Each name resolves from its defining module on
// first access, so a tree whose module is not part of this build yet says so when asked for.
#include <string>
#include <utility>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::algorithms {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decision trees of the root-cause segment searches";
    const std::string prefix = "tamrix_helmsy.core.algorithms.";
    bridge::lazy_exports(
        m,
        {{"TamrixDriftDecisionTreeDataset",
          prefix + "drift_dataset_decision_tree:TamrixDriftDecisionTree"},
         {"TamrixDriftDecisionTreePandas", prefix + "drift_decision_tree:TamrixDriftDecisionTree"},
         {"TamrixMetricDecisionTreeDataset",
          prefix + "metric_dataset_decision_tree:TamrixMetricDecisionTree"},
         {"TamrixMetricDecisionTreePandas",
          prefix + "metric_decision_tree:TamrixMetricDecisionTree"},
         {"TamrixConceptDriftDecisionTree", prefix + "concept_drift_decision_tree"},
         {"TamrixCorrelationDecisionTree", prefix + "bias_decision_trees"},
         {"TamrixProxyDecisionTree", prefix + "bias_decision_trees"},
         {"TamrixSkewDecisionTree", prefix + "bias_decision_trees"}});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::algorithms
