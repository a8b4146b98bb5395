// Package tamrix_helmsy.engine.utils: small tools shared by the engine (bounded cache, column
// helpers). Callers import from the modules.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::utils {

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::utils
