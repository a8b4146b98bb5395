// Package tamrix_helmsy.core: the library.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::core {

namespace py = pybind11;

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::core
