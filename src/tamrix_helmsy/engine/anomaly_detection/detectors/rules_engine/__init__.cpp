// Package tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine: the rule miner's helpers
// and its parameter optimiser; its modules are imported by their full names.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Helpers and the parameter optimiser of the association-rule miner";
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine", bridge::ModuleKind::Package,
    &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine
