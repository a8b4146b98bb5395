// Package tamrix_helmsy.engine.implementations: the engine's implementations of its contracts.
// It exports nothing itself.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::implementations {

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations
