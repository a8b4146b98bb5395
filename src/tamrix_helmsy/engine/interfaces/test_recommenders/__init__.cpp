// Package tamrix_helmsy.engine.interfaces.test_recommenders: the contract of a test recommender.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::test_recommenders {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the test recommenders";
    bridge::import_names(m,
                         "tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender",
                         {"BaseTestRecommender"});
    py::list all;
    all.append("BaseTestRecommender");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.test_recommenders",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::test_recommenders
