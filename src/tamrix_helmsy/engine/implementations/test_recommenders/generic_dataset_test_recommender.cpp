// tamrix_helmsy.engine.implementations.test_recommenders.generic_dataset_test_recommender: the
// pool's general tests that run on one dataset alone.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::
    generic_dataset_test_recommender {

using bridge::ClassDef;
using bridge::Function;

py::list recommend(py::object self, py::object state) {
    py::list result;
    if (state.is_none()) {
        return result;
    }
    py::object data_state =
        bridge::import_attr("tamrix_helmsy.engine.entities.scanner", "AbstractDataState");
    for (py::handle candidate : pool_tests(self, "GENERAL")) {
        if (int_attr(candidate, "number_of_datasets_required") != 1 ||
            int_attr(candidate, "number_of_models_required") != 0 ||
            !py::isinstance(state, data_state)) {
            continue;
        }
        py::object condition = candidate.attr("condition");
        bool wants_ids = false;
        if (!condition.is_none()) {
            if (static_cast<long long>(py::len(state.attr("features"))) <
                int_attr(condition, "minimum_number_of_dataset_features")) {
                continue;
            }
            // One identifier column is enough, whatever the minimum asks.
            if (int_attr(condition, "minimum_number_of_dataset_id_features") != 0) {
                if (py::len(state.attr("id_features")) == 0) {
                    continue;
                }
                wants_ids = int_attr(condition, "minimum_number_of_dataset_id_features") > 0;
            }
        }
        py::object copy = deep_copy(candidate);
        if (has_dataset_parameter(copy)) {
            bind(copy, state, "dataset");
            if (wants_ids) {
                copy.attr("parameters")["features"] =
                    bridge::builtin("list")(state.attr("id_features"));
            }
        }
        result.append(copy);
    }
    return without_duplicates(result);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for datasets";
    recommender_class(m, "GenericDatasetTestRecommender", "A test recommender for datasets",
                      "AbstractDataState", kStateParameters,
                      "Return test recommendations for data sets", &recommend)
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.generic_dataset_test_recommender",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::generic_dataset_test_recommender
