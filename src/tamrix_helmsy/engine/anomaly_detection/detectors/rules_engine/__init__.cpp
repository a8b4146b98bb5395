// Package tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine: the rule miner's helpers
// and its parameter optimiser. It exports the four coverage functions of `rules_helpers`; the
// other modules are imported by their full names.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Helpers and the parameter optimiser of the association-rule miner";
    const std::string helpers =
        "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_helpers";
    std::vector<std::pair<std::string, std::string>> names;
    py::list all;
    for (const char *name : {"consolidate_broader_rules", "is_antecedent_broader",
                             "is_consequent_broader", "is_rule_broader"}) {
        names.emplace_back(name, helpers);
        all.append(name);
    }
    bridge::lazy_exports(m, names);
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine", bridge::ModuleKind::Package,
    &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine
