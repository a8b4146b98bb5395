// tamrix_helmsy.engine.implementations.test_recommenders.categorical_data_test_recommender: the
// pool's categorical-data tests, comparing a state with each direct parent that shares one of
// its categorical features.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::
    categorical_data_test_recommender {

using bridge::ClassDef;
using bridge::Function;

py::list recommend(py::object self, py::object state) {
    py::list result;
    py::list tests = pool_tests(self, "CATEGORICAL_DATA");
    if (py::len(tests) == 0) {
        return result;
    }
    // The judgement samples without a fixed seed: judging each state once per call makes the
    // same parents qualify for every pool test.
    py::set own = py::set(state.attr("categorical_features"));
    py::list parents;
    for (py::handle parent : data_parents(state)) {
        py::set shared = own.attr("intersection")(parent.attr("categorical_features"));
        if (py::len(shared) > 0) {
            parents.append(parent);
        }
    }
    for (py::handle test : tests) {
        for (py::handle parent : parents) {
            result.append(compared_copy(test, state, parent));
        }
    }
    return result;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for categorical data";
    recommender_class(m, "CategoricalDataTestRecommender",
                      "A test recommender comparing the categorical features of data with its "
                      "parents",
                      "AbstractDataState", kDataParameters,
                      "The categorical-data tests for the state and each direct parent that "
                      "shares one of its categorical features",
                      &recommend)
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.categorical_data_test_recommender",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::categorical_data_test_recommender
