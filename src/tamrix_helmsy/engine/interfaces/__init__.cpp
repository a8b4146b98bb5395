// Package tamrix_helmsy.engine.interfaces: the engine's plug-in contracts, beside their
// implementations in tamrix_helmsy.engine.implementations. It exports nothing itself.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::interfaces {

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces
