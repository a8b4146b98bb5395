// Package tamrix_helmsy.engine.anomaly_detection: the statistical column tests and the
// interpreters that turn their results into findings and expectations, under one import. Each
// name resolves from its module on first use, so importing the package loads neither pandas
// nor scikit-learn.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistical column tests, interpreters and the data firewall";
    const std::string core = "tamrix_helmsy.engine.anomaly_detection.core.";
    const std::string detectors = "tamrix_helmsy.engine.anomaly_detection.detectors.";
    const std::string interpreters =
        "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";
    bridge::lazy_exports(m, {{"BaseInterpreter", core + "base_interpreter"},
                             {"BaseTest", core + "base_test"},
                             {"CorrelationInterpreter", interpreters},
                             {"CorrelationTest", detectors + "multivariate_tests"},
                             {"DateRangeInterpreter", interpreters},
                             {"DateRangeTest", detectors + "univariate_tests"},
                             {"IsolationForestTest", detectors + "multivariate_tests"},
                             {"MahalanobisTest", detectors + "multivariate_tests"},
                             {"NumericRangeInterpreter", interpreters},
                             {"PositiveValueTest", detectors + "univariate_tests"},
                             {"UnivariateThresholdInterpreter", interpreters},
                             {"ZScoreTest", detectors + "univariate_tests"}});
    py::list all;
    for (const char *name : {"BaseInterpreter", "BaseTest", "CorrelationInterpreter",
                             "CorrelationTest", "DateRangeInterpreter", "DateRangeTest",
                             "IsolationForestTest", "MahalanobisTest", "NumericRangeInterpreter",
                             "PositiveValueTest", "UnivariateThresholdInterpreter", "ZScoreTest"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.anomaly_detection",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection
