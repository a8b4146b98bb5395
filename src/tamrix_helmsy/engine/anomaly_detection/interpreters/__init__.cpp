// Package tamrix_helmsy.engine.anomaly_detection.interpreters: seven of the interpreters of its
// module `interpreters`, resolved on first use. `MissingValuesInterpreter` and the module's
// concrete `BaseInterpreter` are reached through the module only.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::interpreters {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Interpreters of column-test results and mined rules";
    const std::string module = "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";
    std::vector<std::pair<std::string, std::string>> names;
    py::list all;
    for (const char *name :
         {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
          "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
          "UnivariateThresholdInterpreter"}) {
        names.emplace_back(name, module);
        all.append(name);
    }
    bridge::lazy_exports(m, names);
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.interpreters", bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::interpreters
