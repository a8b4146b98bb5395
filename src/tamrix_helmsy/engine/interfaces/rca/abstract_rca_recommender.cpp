// tamrix_helmsy.engine.interfaces.rca.abstract_rca_recommender: the contract of a root-cause
// recommender, which proposes the analysis to run for a finished test.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::rca::abstract_rca_recommender {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the root-cause recommender";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results", {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.rca_config", {"RCAConfig"});

    ClassDef("AbstractRCARecommender")
        .bases("ABC")
        .doc("Proposes the root-cause analysis to run for a finished test result")
        .abstractmethod(Function("recommend", "self, test_config: EntityTestResult")
                            .returns("Optional[RCAConfig]")
                            .doc("The root-cause configuration for this result, or None")
                            .impl([](py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.rca.abstract_rca_recommender", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::interfaces::rca::abstract_rca_recommender
