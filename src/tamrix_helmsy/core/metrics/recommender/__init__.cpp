// Package tamrix_helmsy.core.metrics.recommender: the public names of the recommender metric
// family.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::recommender {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender metrics";
    const std::vector<std::string> names = {"RECOMMENDER_METRICS_REGISTRY",
                                            "RecommenderMetric",
                                            "concept_drift",
                                            "coverage",
                                            "f1_score",
                                            "intra_list_similarity",
                                            "mae",
                                            "map_at_k",
                                            "mar_at_k",
                                            "ndcg",
                                            "personalisation",
                                            "precision",
                                            "prediction_drift",
                                            "proxy_recommender_metric",
                                            "recall_score",
                                            "recommender_metric",
                                            "reconstruction_loss",
                                            "register_recommender_metric",
                                            "reset_recommender_metric_registry",
                                            "rmse"};
    bridge::import_names(m, "tamrix_helmsy.core.metrics.recommender.metrics", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.recommender",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::recommender
