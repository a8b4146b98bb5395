// tamrix_helmsy.engine.implementations.test_recommenders.recommender_repository: one instance of
// each recommender, asked together for any captured state.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::recommender_repository {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.test_recommenders.recommender_repository";

constexpr const char *kInitDoc = "Build one instance of each recommender.\n\n"
                                 "Args:\n"
                                 "    recommenders: A list of recommender classes\n"
                                 "    test_pool_config: Configuration object for the test pool";

void init(bridge::Module &m) {
    m.attr("__doc__") = "The repository of test recommenders";
    bridge::import_names(m, "typing", {"List", "Optional", "Type"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.test_recommenders",
                         {"BaseTestRecommender"});
    bridge::import_names(m, "tamrix_helmsy.engine.test_pool", {"ConfigTestPool"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"State"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});

    ClassDef("RecommenderRepository")
        .doc("Asks every recommender that accepts a state for its tests")
        .method(Function("__init__", "self, recommenders: List[Type[BaseTestRecommender]], "
                                     "test_pool_config: ConfigTestPool")
                    .returns("None")
                    .doc(kInitDoc)
                    .impl([](py::object self, py::object recommenders, py::object pool) {
                        py::object logger = bridge::import_attr("logging", "getLogger")(kModule);
                        logger.attr("setLevel")(bridge::import_attr("logging", "INFO"));
                        py::list instances;
                        for (py::handle cls : recommenders) {
                            instances.append(cls(pool, logger));
                        }
                        self.attr("recommender_instances") = instances;
                    }))
        .method(Function("recommend", "self, state: State, target_state: Optional[State] = None")
                    .returns("List[EntityTest]")
                    .doc("Generate a list of recommended tests")
                    .impl([](py::object self, py::object state, py::object target_state) {
                        py::list result;
                        for (py::handle recommender : self.attr("recommender_instances")) {
                            if (!py::isinstance(state, recommender.attr("input_state_type"))) {
                                continue;
                            }
                            result.attr("extend")(recommender.attr("recommend")(
                                "state"_a = state, "target_state"_a = target_state));
                        }
                        return result;
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::test_recommenders::recommender_repository
