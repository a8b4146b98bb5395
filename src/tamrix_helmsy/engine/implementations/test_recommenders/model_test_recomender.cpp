// tamrix_helmsy.engine.implementations.test_recommenders.model_test_recomender: the pool's model
// tests, bound to a captured model and the data it was fitted on and applied to.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::model_test_recomender {

using bridge::ClassDef;
using bridge::Function;

py::list recommend(py::object self, py::object state) {
    py::list working;
    for (py::handle test : pool_tests(self, "MODEL")) {
        if (int_attr(test, "number_of_models_required") > 0) {
            working.append(deep_copy(test));
        }
    }
    py::list result;
    if (!py::isinstance(
            state, bridge::import_attr("tamrix_helmsy.engine.entities.scanner", "ModelState"))) {
        return result;
    }
    // A validation pair is the data and the labels at one position of the two lists.
    py::list data = state.attr("validation_dataset");
    py::list labels = state.attr("validation_labels");
    const std::size_t pairs = std::min(py::len(data), py::len(labels));
    for (py::handle copy : working) {
        bind(copy, state, "model");
        const long long datasets = int_attr(copy, "number_of_datasets_required");
        const char *data_name = "dataset";
        const char *label_name = "dataset_label";
        if (datasets > 1) {
            py::object training = state.attr("training_dataset");
            if (training.is_none()) {
                continue;
            }
            bind(copy, training, "dataset");
            py::object training_labels = state.attr("training_labels");
            if (training_labels.is_none()) {
                continue;
            }
            bind(copy, training_labels, "dataset_label");
            data_name = "comparison_dataset";
            label_name = "comparison_dataset_label";
        } else if (datasets != 1) {
            continue;
        }
        for (std::size_t i = 0; i < pairs; ++i) {
            py::object test = deep_copy(copy);
            bind(test, data[i], data_name);
            bind(test, labels[i], label_name);
            result.append(test);
        }
    }
    return result;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for models";
    recommender_class(m, "ModelTestRecommender",
                      "A test recommender for fitted models and the data they saw", "ModelState",
                      kStateParameters,
                      "The model tests bound to the model, once per validation pair (with the "
                      "training data as dataset for two-dataset tests)",
                      &recommend)
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.model_test_recomender",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::test_recommenders::model_test_recomender
