// Package tamrix_helmsy.engine.implementations.rca: the root-cause recommender and the lineage
// root-cause runner, each resolved from its module on first use.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::rca {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause recommender and runner";
    bridge::lazy_exports(m, {{"TamrixLineageRCARunner",
                              "tamrix_helmsy.engine.implementations.rca.tamrix_rca_runner"},
                             {"TamrixRCARecommender",
                              "tamrix_helmsy.engine.implementations.rca.tamrix_rca_recommender"}});
    py::list all;
    all.append("TamrixLineageRCARunner");
    all.append("TamrixRCARecommender");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.rca",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::rca
