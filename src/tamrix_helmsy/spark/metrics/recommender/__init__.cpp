// Package tamrix_helmsy.spark.metrics.recommender: the Spark recommender metrics, registered on
// import. Reconstruction loss is registered too but is importable from the module only.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::metrics::recommender {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark recommender metrics";
    const std::string module = "tamrix_helmsy.spark.metrics.recommender.metrics";
    const std::vector<std::string> exported = {"spark_concept_drift",
                                               "spark_coverage",
                                               "spark_f1_score",
                                               "spark_intra_list_similarity",
                                               "spark_mae",
                                               "spark_map_at_k",
                                               "spark_mar_at_k",
                                               "spark_ndcg",
                                               "spark_personalisation",
                                               "spark_precision",
                                               "spark_prediction_drift",
                                               "spark_recall_score",
                                               "spark_rmse"};
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string &name : exported) {
        names.emplace_back(name, module);
    }
    bridge::eager_exports(m, names, exported);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.recommender",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics::recommender
