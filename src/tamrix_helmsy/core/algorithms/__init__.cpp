// Package tamrix_helmsy.core.algorithms: the scoring decision trees of the root-cause searches
// under one import. The drift and metric trees exist once over feature tables and once over
// datasets under one class name; the package binds the first under a name ending in "Pandas"
// and the second under one ending in "Dataset". Each name resolves from its defining module on
// import, in a fixed order; a tree whose module is not part of this build yet says so when
// asked for.
#include <string>
#include <utility>
#include <vector>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::algorithms {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decision trees of the root-cause segment searches";
    const std::string prefix = "tamrix_helmsy.core.algorithms.";
    // In import order; each name is the defining module's own class.
    bridge::eager_exports(
        m,
        {{"TamrixConceptDriftDecisionTree", prefix + "concept_drift_decision_tree"},
         {"TamrixDriftDecisionTreePandas", prefix + "drift_decision_tree:TamrixDriftDecisionTree"},
         {"TamrixDriftDecisionTreeDataset",
          prefix + "drift_dataset_decision_tree:TamrixDriftDecisionTree"},
         {"TamrixMetricDecisionTreeDataset",
          prefix + "metric_dataset_decision_tree:TamrixMetricDecisionTree"},
         {"TamrixMetricDecisionTreePandas",
          prefix + "metric_decision_tree:TamrixMetricDecisionTree"},
         {"TamrixCorrelationDecisionTree", prefix + "bias_decision_trees"},
         {"TamrixProxyDecisionTree", prefix + "bias_decision_trees"},
         {"TamrixSkewDecisionTree", prefix + "bias_decision_trees"}},
        {"TamrixDriftDecisionTreeDataset", "TamrixDriftDecisionTreePandas",
         "TamrixMetricDecisionTreeDataset", "TamrixMetricDecisionTreePandas",
         "TamrixConceptDriftDecisionTree", "TamrixCorrelationDecisionTree",
         "TamrixProxyDecisionTree", "TamrixSkewDecisionTree"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::algorithms
