// tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender: the contract of a
// test recommender, which turns one captured state into proposed tests taken from the pool.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::test_recommenders::base_test_recommender {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

constexpr const char *kModule =
    "tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender";

constexpr const char *kRecommendDoc =
    "Recommend tests for a state.\n\n"
    "Args:\n"
    "    state: The base state for which tests are recommended.\n"
    "    target_state: An additional state, or a list of states, for tests that compare the "
    "base state with related states (for example training versus test data), default None.\n\n"
    "Returns:\n"
    "    The list of recommended tests.";

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the test recommenders";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "logging", {"Logger"});
    bridge::import_names(m, "typing", {"ClassVar", "List", "Optional", "Union"});

    ClassDef("BaseTestRecommender")
        .bases("ABC")
        .doc("Proposes tests from the test pool for one captured state")
        // Declared only: every recommender names the state class it accepts.
        .field("input_state_type", "ClassVar[type]")
        .method(Function("__init__",
                         "self, test_pool_config: ConfigTestPool, logger: Optional[Logger] = None")
                    .returns("None")
                    .impl([](py::object self, py::object pool, py::object logger) {
                        if (logger.is_none() || !py::bool_(logger)) {
                            logger = bridge::import_attr("logging", "getLogger")(kModule);
                            logger.attr("setLevel")(bridge::import_attr("logging", "INFO"));
                        }
                        self.attr("logger") = logger;
                        self.attr("test_pool_config") = pool;
                    }))
        .abstractmethod(
            Function("recommend",
                     "self, state: State, target_state: Optional[Union[State, List[State]]] = None")
                .returns("List[EntityTest]")
                .doc(kRecommendDoc)
                .impl([](py::object, py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::test_recommenders::base_test_recommender
