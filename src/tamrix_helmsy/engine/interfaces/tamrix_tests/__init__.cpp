// Package tamrix_helmsy.engine.interfaces.tamrix_tests: the contract of the built-in tests, in
// its module base_test (not loaded by the package, since it loads pandas).
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::interfaces::tamrix_tests {

void init(bridge::Module &m) { m.attr("__doc__") = "Contract of the built-in tests"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.tamrix_tests",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::tamrix_tests
