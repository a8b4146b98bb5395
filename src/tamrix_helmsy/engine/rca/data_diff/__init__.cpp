// Package tamrix_helmsy.engine.rca.data_diff: the statistical comparison of every captured frame
// along a model's lineage with its parent. It exports no names of its own.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::rca::data_diff {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistical comparison of captured frames along a model's lineage.";
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.rca.data_diff",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::rca::data_diff
