// Package tamrix_helmsy.core.datasets.pandas: the pandas datasets. Its export list follows once
// every pandas dataset exists; until then callers import from the submodules.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::core::datasets::pandas {

namespace py = pybind11;

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.pandas",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets::pandas
