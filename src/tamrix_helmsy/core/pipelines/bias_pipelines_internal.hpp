// What the bias pipelines (data, identify, repair, debias) and their steps share: the warning
// about a model that arrives fitted, the store a pipeline built on another gets, the metric
// mappings every bias pipeline keeps, the call of the base constructor with the arguments the
// pipeline fills itself, and the working copy of a model that is to be fitted again.
#pragma once

#include <initializer_list>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::bias {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char *kMustDefineSteps = "Pipeline must define steps";
inline constexpr const char *kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same "
    "dataset that you used to train the model and you pass on just the training/validation/test "
    "split without passing on which was your validation dataset when you fitted the model, some "
    "observations that were previously in train can now be in test - which can skew your results";
inline constexpr const char *kProtectedRemoved =
    "Tamrix removed the column encoding the protected attribute values from the dataset. The "
    "models are fitted and metrics are computed on a dataset without the protected attribute "
    "column. The protected attribute values can be found in the protected_train or "
    "protected_valid fields of each dataset";

// The store of a pipeline built on `pipeline`: the one given, else a store reading through to
// that pipeline's (or a store of its own without one).
inline py::object child_store(py::object store, py::handle pipeline) {
    py::object store_class = bridge::import_attr("tamrix_helmsy.core.store", "Store");
    if (bridge::truthy(store)) {
        return store;
    }
    return pipeline.is_none() ? store_class()
                              : store_class("parent_store"_a = pipeline.attr("store"));
}

// The metric mappings of the pipeline getters, made where no store of the chain has them.
inline void set_metric_defaults(py::handle store) {
    for (const char *mapping : {"computed_metrics", "protected_metrics", "diff_metrics"}) {
        store.attr("set_default")(mapping, py::dict());
    }
}

// The base class's constructor on `self` with `steps`, `store` and `parent_pipeline` filled by
// the pipeline; the same name among the caller's further keywords is a keyword given twice.
inline void init_base(py::handle cls, py::handle self, py::dict kwargs, py::object steps,
                      py::object store, py::object parent_pipeline) {
    for (const char *name : {"steps", "store", "parent_pipeline"}) {
        if (kwargs.contains(name)) {
            bridge::raise(PyExc_TypeError,
                          std::string("Pipeline.__init__() got multiple values for keyword "
                                      "argument '") +
                              name + "'");
        }
    }
    kwargs["steps"] = steps;
    kwargs["store"] = store;
    kwargs["parent_pipeline"] = parent_pipeline;
    bridge::call(bridge::super_attr(cls, self, "__init__"), py::tuple(), kwargs);
}

// A copy of a model wrapper that can be fitted without touching the original's fit: a new
// wrapper around scikit-learn's unfitted clone of the architecture, or a deep copy of a wrapper
// without one.
inline py::object working_copy(py::handle model) {
    py::object architecture = py::getattr(model, "model_architecture", py::none());
    if (architecture.is_none()) {
        return bridge::import_attr("copy", "deepcopy")(model);
    }
    py::object copy = bridge::import_attr("copy", "copy")(model);
    copy.attr("model_architecture") =
        bridge::import_attr("sklearn.base", "clone")(architecture, "safe"_a = false);
    copy.attr("model_fitted") = py::none();
    if (py::hasattr(copy, "_model_fit_run")) {
        copy.attr("_model_fit_run") = py::bool_(false);
    }
    return copy;
}

} // namespace tamrix_helmsy::core::pipelines::bias
