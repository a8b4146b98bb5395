// Package tamrix_helmsy.engine.anomaly_detection: the statistical column tests and the
// interpreters that turn their results into findings and expectations, under one import.
// Importing the package loads neither pandas nor scikit-learn; the first use of one of its names
// imports its modules and binds every name, in the order below. The `detectors` package is
// resolved whole before the first of its modules is taken here, so its feature detectors and
// rule-pruning functions are loaded as well.
#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistical column tests, interpreters and the data firewall";
    const std::string core = "tamrix_helmsy.engine.anomaly_detection.core.";
    // Taken through the detectors package, which resolves all of its own names first.
    const std::string detectors = "tamrix_helmsy.engine.anomaly_detection.detectors";
    const std::string interpreters =
        "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";
    bridge::exports_on_first_use(m,
                                 {{"BaseInterpreter", core + "base_interpreter"},
                                  {"BaseTest", core + "base_test"},
                                  {"CorrelationTest", detectors},
                                  {"IsolationForestTest", detectors},
                                  {"MahalanobisTest", detectors},
                                  {"DateRangeTest", detectors},
                                  {"PositiveValueTest", detectors},
                                  {"ZScoreTest", detectors},
                                  {"CorrelationInterpreter", interpreters},
                                  {"DateRangeInterpreter", interpreters},
                                  {"NumericRangeInterpreter", interpreters},
                                  {"UnivariateThresholdInterpreter", interpreters}},
                                 {"BaseInterpreter", "BaseTest", "CorrelationInterpreter",
                                  "CorrelationTest", "DateRangeInterpreter", "DateRangeTest",
                                  "IsolationForestTest", "MahalanobisTest",
                                  "NumericRangeInterpreter", "PositiveValueTest",
                                  "UnivariateThresholdInterpreter", "ZScoreTest"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.anomaly_detection",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection
