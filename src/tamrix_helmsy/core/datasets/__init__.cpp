// Package tamrix_helmsy.core.datasets: dataset interfaces, utilities and the pandas datasets.
// Its public names are added once the remaining dataset interfaces and builders exist; until
// then callers import from the submodules.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::core::datasets {

namespace py = pybind11;

void init(bridge::Module &m) {}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets
