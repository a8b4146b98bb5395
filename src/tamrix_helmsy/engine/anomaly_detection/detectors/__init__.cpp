// Package tamrix_helmsy.engine.anomaly_detection.detectors: the column tests, the feature anomaly
// detectors and the rule-cleaning functions of the rule miner, resolved from their modules on
// first use. `MissingValuesTest` is reached through `univariate_tests` only.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistical column tests and feature anomaly detectors";
    const std::string prefix = "tamrix_helmsy.engine.anomaly_detection.detectors.";
    const std::string univariate = prefix + "univariate_tests";
    const std::string multivariate = prefix + "multivariate_tests";
    const std::string features = prefix + "feature_anomaly_detector";
    const std::string rules = prefix + "rules_engine.rules_helpers";
    const std::vector<std::pair<std::string, std::string>> names{
        {"CorrelationTest", multivariate},
        {"DateRangeTest", univariate},
        {"DominantTypeTest", univariate},
        {"IQRTest", univariate},
        {"IsolationForestFeatureDetector", features},
        {"IsolationForestTest", multivariate},
        {"MADTest", univariate},
        {"MahalanobisFeatureDetector", features},
        {"MahalanobisTest", multivariate},
        {"MedianMADTest", univariate},
        {"PositiveValueTest", univariate},
        {"TypeCheckTest", univariate},
        {"ZScoreTest", univariate},
        {"clean_rules", rules},
        {"consolidate_broader_rules", rules},
        {"is_antecedent_broader", rules},
        {"is_consequent_broader", rules},
        {"is_rule_broader", rules},
        {"prune_redundant_rules", rules},
    };
    bridge::lazy_exports(m, names);
    py::list all;
    for (const auto &entry : names) {
        all.append(entry.first);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.anomaly_detection.detectors",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors
