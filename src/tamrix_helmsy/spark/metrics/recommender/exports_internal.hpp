// The public names of the Spark recommender metrics package, in its `__all__` order; the Spark
// metrics package re-exports them too. Reconstruction loss stays in the module only.
#pragma once

#include <string>
#include <vector>

namespace tamrix_helmsy::spark::metrics::recommender {

inline const char *const kMetricsModule = "tamrix_helmsy.spark.metrics.recommender.metrics";

inline const std::vector<std::string> &exported_names() {
    static const std::vector<std::string> names = {"spark_concept_drift",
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
    return names;
}

} // namespace tamrix_helmsy::spark::metrics::recommender
