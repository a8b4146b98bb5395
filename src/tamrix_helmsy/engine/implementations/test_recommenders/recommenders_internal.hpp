// The steps that the pool-based test recommenders share: pool lookup, copying, binding a
// parameter to a state, and dropping duplicate recommendations.
#pragma once

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders {

namespace py = pybind11;

constexpr const char *kBaseModule =
    "tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender";

// The pool's tests of one category, in load order (the first lookup loads the pool).
inline py::list pool_tests(py::handle recommender, const char *category) {
    py::object member =
        bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "Category").attr(category);
    return bridge::builtin("list")(
        recommender.attr("test_pool_config").attr("lookup_dict")[member]);
}

inline py::object deep_copy(py::handle test) {
    return bridge::import_attr("copy", "deepcopy")(test);
}

// Binds one parameter to a state, keeping the rest of the metadata.
inline void bind(py::handle test, py::handle state, const char *parameter) {
    test.attr("update_parameters")(state, parameter);
}

// Drops whatever the pool test's metadata held, before its parameters are bound.
inline void replace_metadata(py::handle test) {
    py::dict metadata;
    metadata["parameters"] = py::dict();
    test.attr("metadata") = metadata;
}

inline bool has_dataset_parameter(py::handle test) {
    return test.attr("parameters").contains("dataset");
}

// Equal tests (same alias, version and parameters, same JSON form) once, in no defined order.
inline py::list without_duplicates(py::list tests) {
    return bridge::builtin("list")(bridge::builtin("set")(tests));
}

// A copy of a comparison test bound to `state` as "dataset" and `comparison` as
// "comparison_dataset", over fresh metadata; a test without a "dataset" parameter is copied
// unbound, as the pool holds it.
inline py::object compared_copy(py::handle test, py::handle state, py::handle comparison) {
    py::object copy = deep_copy(test);
    if (has_dataset_parameter(copy)) {
        replace_metadata(copy);
        bind(copy, state, "dataset");
        bind(copy, comparison, "comparison_dataset");
    }
    return copy;
}

// The direct parents that hold data. A scanned script's frames often descend from values that
// are not data (a random generator, a connection, a model): those have no columns to compare,
// and asking them for features would end the recommendation for the whole state.
inline py::list data_parents(py::handle state) {
    py::object data_state =
        bridge::import_attr("tamrix_helmsy.engine.entities.scanner", "AbstractDataState");
    py::list parents;
    for (py::handle parent : state.attr("parent")) {
        if (py::isinstance(parent, data_state)) {
            parents.append(parent);
        }
    }
    return parents;
}

inline long long int_attr(py::handle object, const char *name) {
    return object.attr(name).cast<long long>();
}

using Recommend = py::list (*)(py::object self, py::object state);

// The names every recommender module declares its types with, and the class table they share:
// the base, the state class it accepts, and `recommend(state, target_state=None)` answered by
// `recommend(self, state)` (no recommender uses the target state).
inline bridge::ClassDef recommender_class(bridge::Module &m, const char *name, const char *doc,
                                          const char *state_type, const char *parameters,
                                          const char *recommend_doc, Recommend recommend) {
    bridge::import_names(m, "typing", {"List", "Optional", "Set", "Union"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.test_recommenders",
                         {"BaseTestRecommender"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner",
                         {"AbstractDataState", "ModelState", "State"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});
    bridge::ClassDef def(name);
    def.bases("BaseTestRecommender")
        .doc(doc)
        .attr("input_state_type", m.attr(state_type))
        .method(bridge::Function("recommend", parameters)
                    .returns("List[EntityTest]")
                    .doc(recommend_doc)
                    .impl([recommend](py::object self, py::object state, py::object) {
                        return recommend(self, state);
                    }));
    return def;
}

constexpr const char *kDataParameters =
    "self, state: AbstractDataState, target_state: Optional[Union[State, List[State]]] = None";
constexpr const char *kStateParameters =
    "self, state: State, target_state: Optional[Union[State, List[State]]] = None";

} // namespace tamrix_helmsy::engine::implementations::test_recommenders
