// Package tamrix_helmsy.engine.anomaly_detection.detectors: the column tests, the feature anomaly
// detectors and the rule-cleaning functions of the rule miner. Importing the package loads no
// data library; the first use of one of its names imports its modules and binds every name, in
// the order below. `MissingValuesTest` is reached through `univariate_tests` only.
#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistical column tests and feature anomaly detectors";
    const std::string prefix = "tamrix_helmsy.engine.anomaly_detection.detectors.";
    const std::string univariate = prefix + "univariate_tests";
    const std::string multivariate = prefix + "multivariate_tests";
    const std::string features = prefix + "feature_anomaly_detector";
    const std::string rules = prefix + "rules_engine.rules_helpers";
    bridge::exports_on_first_use(m,
                                 {{"IsolationForestFeatureDetector", features},
                                  {"MahalanobisFeatureDetector", features},
                                  {"CorrelationTest", multivariate},
                                  {"IsolationForestTest", multivariate},
                                  {"MahalanobisTest", multivariate},
                                  {"clean_rules", rules},
                                  {"consolidate_broader_rules", rules},
                                  {"is_antecedent_broader", rules},
                                  {"is_consequent_broader", rules},
                                  {"is_rule_broader", rules},
                                  {"prune_redundant_rules", rules},
                                  {"DateRangeTest", univariate},
                                  {"DominantTypeTest", univariate},
                                  {"IQRTest", univariate},
                                  {"MADTest", univariate},
                                  {"MedianMADTest", univariate},
                                  {"PositiveValueTest", univariate},
                                  {"TypeCheckTest", univariate},
                                  {"ZScoreTest", univariate}},
                                 {"CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest",
                                  "IsolationForestFeatureDetector", "IsolationForestTest",
                                  "MADTest", "MahalanobisFeatureDetector", "MahalanobisTest",
                                  "MedianMADTest", "PositiveValueTest", "TypeCheckTest",
                                  "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                                  "is_antecedent_broader", "is_consequent_broader",
                                  "is_rule_broader", "prune_redundant_rules"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.anomaly_detection.detectors",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors
