// Package tamrix_helmsy.core.models: the model wrappers under one import point.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::models {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::import_names(m, "tamrix_helmsy.core.models.model",
                         {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier",
                          "Model", "PrecalculatedModel"});
    py::list exports;
    for (const char *name : {"BaseModel", "DefaultLogisticRegression",
                             "DefaultRandomForestClassifier", "Model", "PrecalculatedModel"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.models",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::models
