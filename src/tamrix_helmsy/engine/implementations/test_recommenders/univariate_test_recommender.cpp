// tamrix_helmsy.engine.implementations.test_recommenders.univariate_test_recommender: the pool's
// one-dataset univariate tests, for data with at least one numeric column.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::univariate_test_recommender {

using bridge::ClassDef;
using bridge::Function;

bool has_numeric_column(py::handle state) {
    py::object numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
    py::object frame = state.attr("dataframe");
    bool any = false;
    for (py::handle feature : state.attr("features")) {
        any = py::bool_(numeric(frame[feature])) || any;
    }
    return any;
}

py::list recommend(py::object self, py::object state) {
    py::list result;
    if (state.is_none()) {
        return result;
    }
    // The check depends on the state alone: made once, on the first one-dataset pool test.
    int numeric = -1;
    for (py::handle test : pool_tests(self, "UNIVARIATE")) {
        if (int_attr(test, "number_of_datasets_required") != 1) {
            continue;
        }
        if (numeric < 0) {
            numeric = has_numeric_column(state) ? 1 : 0;
        }
        if (numeric == 0) {
            continue;
        }
        py::object copy = deep_copy(test);
        bind(copy, state, "dataset");
        result.append(copy);
    }
    return without_duplicates(result);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for single numeric datasets";
    recommender_class(m, "UnivariateTestRecommender",
                      "A test recommender for data with numeric columns", "AbstractDataState",
                      "self, state: AbstractDataState, "
                      "target_state: Optional[Union[AbstractDataState, List[State]]] = None",
                      "The one-dataset univariate tests bound to the state, when it has a "
                      "numeric column",
                      &recommend)
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.univariate_test_recommender",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::univariate_test_recommender
