// tamrix_helmsy.engine.implementations.rca.tamrix_rca_recommender: proposes, for a test that
// found issues, the root-cause configuration that the pool holds for it, with the test's own
// parameters written in.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::rca::tamrix_rca_recommender {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The root-cause recommender";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.rca", {"AbstractRCARecommender"});
    bridge::import_names(m, "tamrix_helmsy.engine.rca", {"RCAConfigTestPool"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results", {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.rca_config", {"RCAConfig"});

    ClassDef("TamrixRCARecommender")
        .bases("AbstractRCARecommender")
        .doc("Recommends the pool's root-cause configuration for a test result with issues")
        .method(Function("__init__", "self, rca_test_pool: Optional[RCAConfigTestPool] = None")
                    .returns("None")
                    .impl([m](py::object self, py::object pool) {
                        self.attr("rca_config_pool") =
                            pool.is_none() ? m.attr("RCAConfigTestPool")() : pool;
                    }))
        .method(Function("recommend", "self, test_config: EntityTestResult")
                    .returns("Optional[RCAConfig]")
                    .doc("A new root-cause configuration for a result whose issues table has rows "
                         "and whose test the pool knows; otherwise None")
                    .impl([](py::object self, py::object result) -> py::object {
                        py::object tables = result.attr("result");
                        if (tables.is_none()) {
                            return py::none();
                        }
                        py::object issues = tables[py::int_(1)];
                        if (!py::isinstance(issues, bridge::import_attr("pandas", "DataFrame")) ||
                            py::len(issues) == 0) {
                            return py::none();
                        }
                        py::object pool = self.attr("rca_config_pool");
                        py::object name = result.attr("test_name");
                        if (!pool.contains(name)) {
                            return py::none();
                        }
                        // The pool's entry stays as loaded: every recommendation is a copy of its
                        // own, so one test's parameters never leak into the next recommendation.
                        py::object config =
                            bridge::import_attr("copy", "deepcopy")(pool[name].attr("rca_config"));
                        config.attr("apply_test_overrides")(result.attr("test_params"));
                        return config;
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.rca.tamrix_rca_recommender", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::implementations::rca::tamrix_rca_recommender
