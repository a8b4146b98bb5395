// Package tamrix_helmsy.engine.interfaces.rca: the contracts of the root-cause recommender and
// the root-cause runner.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::rca {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of root-cause analysis";
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.rca.abstract_rca_recommender",
                         {"AbstractRCARecommender"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.rca.abstract_rca_runner",
                         {"AbstractRCARunner"});
    py::list all;
    all.append("AbstractRCARecommender");
    all.append("AbstractRCARunner");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.rca",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::rca
