// Package tamrix_helmsy.spark.metrics: imports the Spark accuracy, fairness, embedding and
// recommender metric packages in that order, for the handlers their loading registers, and
// re-exports their functions. The recommender names say that they are not available yet until
// their package is part of the build.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::metrics {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark metric and calculation handlers";
    const std::string accuracy = "tamrix_helmsy.spark.metrics.accuracy";
    const std::string bias = "tamrix_helmsy.spark.metrics.bias";
    const std::string encodings = "tamrix_helmsy.spark.metrics.encodings";
    const std::string recommender = "tamrix_helmsy.spark.metrics.recommender";
    bridge::eager_exports(m,
                          {{"spark_accuracy", accuracy},
                           {"spark_true_pos_rate", accuracy},
                           {"spark_true_neg_rate", accuracy},
                           {"spark_equal_odds_tnr", bias},
                           {"spark_demographic_parity", bias},
                           {"spark_equal_opportunity", bias},
                           {"spark_equal_odds_tpr", bias},
                           {"spark_metric_diff", bias},
                           {"spark_encoding_drift", encodings},
                           {"spark_hypercube_iou", encodings},
                           {"spark_concept_drift", recommender},
                           {"spark_coverage", recommender},
                           {"spark_f1_score", recommender},
                           {"spark_intra_list_similarity", recommender},
                           {"spark_mae", recommender},
                           {"spark_map_at_k", recommender},
                           {"spark_mar_at_k", recommender},
                           {"spark_ndcg", recommender},
                           {"spark_personalisation", recommender},
                           {"spark_precision", recommender},
                           {"spark_prediction_drift", recommender},
                           {"spark_recall_score", recommender},
                           {"spark_rmse", recommender}},
                          {"spark_accuracy",
                           "spark_true_pos_rate",
                           "spark_true_neg_rate",
                           "spark_equal_odds_tnr",
                           "spark_demographic_parity",
                           "spark_equal_opportunity",
                           "spark_equal_odds_tpr",
                           "spark_hypercube_iou",
                           "spark_encoding_drift",
                           "spark_concept_drift",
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
                           "spark_rmse",
                           "spark_metric_diff"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::metrics
