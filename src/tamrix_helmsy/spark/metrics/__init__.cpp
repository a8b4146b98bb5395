// Package tamrix_helmsy.spark.metrics: imports the Spark accuracy, fairness, embedding and
// recommender metric packages in that order, for the handlers their loading registers, and
// re-exports their functions.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/metrics/recommender/exports_internal.hpp"

namespace tamrix_helmsy::spark::metrics {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark metric and calculation handlers";
    const std::string accuracy = "tamrix_helmsy.spark.metrics.accuracy";
    const std::string bias = "tamrix_helmsy.spark.metrics.bias";
    const std::string encodings = "tamrix_helmsy.spark.metrics.encodings";
    const std::string recommender = "tamrix_helmsy.spark.metrics.recommender";
    std::vector<std::pair<std::string, std::string>> names = {
        {"spark_accuracy", accuracy},        {"spark_true_pos_rate", accuracy},
        {"spark_true_neg_rate", accuracy},   {"spark_equal_odds_tnr", bias},
        {"spark_demographic_parity", bias},  {"spark_equal_opportunity", bias},
        {"spark_equal_odds_tpr", bias},      {"spark_metric_diff", bias},
        {"spark_encoding_drift", encodings}, {"spark_hypercube_iou", encodings}};
    std::vector<std::string> exported = {
        "spark_accuracy",       "spark_true_pos_rate",      "spark_true_neg_rate",
        "spark_equal_odds_tnr", "spark_demographic_parity", "spark_equal_opportunity",
        "spark_equal_odds_tpr", "spark_hypercube_iou",      "spark_encoding_drift"};
    for (const std::string &name : recommender::exported_names()) {
        names.emplace_back(name, recommender);
        exported.push_back(name);
    }
    exported.push_back("spark_metric_diff");
    bridge::eager_exports(m, names, exported);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics
