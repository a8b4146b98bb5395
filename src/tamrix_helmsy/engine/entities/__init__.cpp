// Package tamrix_helmsy.engine.entities: the engine's records (captured states, tests and
// their results). Callers import from the sub-packages.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::entities {

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::entities
