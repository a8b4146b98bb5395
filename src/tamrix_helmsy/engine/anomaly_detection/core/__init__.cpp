// Package tamrix_helmsy.engine.anomaly_detection.core: the test and interpreter contracts and
// the rule engine; it exports nothing, its modules are imported by their full names.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::core {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of the column tests and interpreters, and the rule engine";
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.anomaly_detection.core",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core
