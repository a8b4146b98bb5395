// tamrix_helmsy.engine.implementations.test_recommenders.distribution_difference_recommender:
// the pool's distribution-change tests, comparing a state with the oldest ancestors in its
// lineage that still hold its numerical features.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::
    distribution_difference_recommender {

using bridge::ClassDef;
using bridge::Function;

py::set numerical(py::handle state) { return py::set(state.attr("numerical_features")); }

// Follows, from `state`, the first parent (in set order) that holds one of `features`, as far
// as it goes. `path` holds the states on the way: a lineage that loops back on itself ends the
// walk instead of recursing without end.
py::object oldest_parent(py::handle state, py::set features, py::set path) {
    path.add(state);
    for (py::handle parent : data_parents(state)) {
        if (path.contains(parent)) {
            continue;
        }
        if (py::len(numerical(parent).attr("intersection")(features)) == 0) {
            continue;
        }
        py::object further = oldest_parent(parent, features, path);
        return further.is_none() ? py::reinterpret_borrow<py::object>(parent) : further;
    }
    return py::none();
}

py::list ancestors(py::handle state) {
    py::set collected;
    py::list found;
    py::set own = numerical(state);
    while (true) {
        py::set missing = own.attr("difference")(collected);
        if (py::len(missing) == 0) {
            break;
        }
        py::object ancestor = oldest_parent(state, missing, py::set());
        if (ancestor.is_none() || !py::bool_(ancestor)) {
            break;
        }
        found.append(ancestor);
        collected.attr("update")(own.attr("intersection")(numerical(ancestor)));
    }
    return found;
}

py::list test_configs(py::handle self, py::handle state, py::handle comparison,
                      py::handle features) {
    py::list result;
    for (py::handle test : pool_tests(self, "DISTRIBUTION_DIFFERENCES")) {
        py::object copy = compared_copy(test, state, comparison);
        if (has_dataset_parameter(copy)) {
            copy.attr("parameters")["features"] = bridge::builtin("list")(features);
        }
        result.append(copy);
    }
    return result;
}

py::list recommend(py::object self, py::object state) {
    py::list result;
    py::set own = numerical(state);
    for (py::handle ancestor : ancestors(state)) {
        py::object shared = own.attr("intersection")(numerical(ancestor));
        result.attr("extend")(test_configs(self, state, ancestor, shared));
    }
    return result;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for distribution changes";
    recommender_class(m, "DistributionChangesTestRecommender",
                      "A test recommender comparing numerical data with its oldest ancestors "
                      "that hold the same features",
                      "AbstractDataState", kDataParameters,
                      "The distribution-change tests for the state and each ancestor found, over "
                      "the numerical features they share",
                      &recommend)
        .method(
            Function("_get_all_grandparents_with_shared_features", "self, state: AbstractDataState")
                .returns("List[AbstractDataState]")
                .doc("The oldest ancestors that together hold the state's numerical "
                     "features, in the order found")
                .impl([](py::object, py::object state) { return ancestors(state); }))
        .method(Function("_get_oldest_parent_with_shared_features",
                         "self, state: AbstractDataState, features: Set[str]")
                    .returns("Optional[AbstractDataState]")
                    .doc("The farthest ancestor reached through first parents that hold one of "
                         "the features, or None")
                    .impl([](py::object, py::object state, py::object features) {
                        return oldest_parent(state, py::set(features), py::set());
                    }))
        .method(Function("_get_test_configs", "self, state: AbstractDataState, "
                                              "comparison_state: AbstractDataState, "
                                              "features: Set[str]")
                    .returns("List[EntityTest]")
                    .doc("The pool's distribution-change tests bound to the pair of states")
                    .impl([](py::object self, py::object state, py::object comparison,
                             py::object features) {
                        return test_configs(self, state, comparison, features);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.distribution_difference_recommender",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::distribution_difference_recommender
