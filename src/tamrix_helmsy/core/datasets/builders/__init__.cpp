// Package tamrix_helmsy.core.datasets.builders: the builders that turn the caller's frames and
// arrays into pandas datasets.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::builders {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builders of pandas datasets";
    py::list names;
    names.append(py::str("SimpleDatasetBuilder"));
    names.append(py::str("BiasDatasetBuilder"));
    m.attr("__all__") = names;
    bridge::lazy_exports(
        m, {{"SimpleDatasetBuilder", "tamrix_helmsy.core.datasets.builders.simple_dataset_builder"},
            {"BiasDatasetBuilder", "tamrix_helmsy.core.datasets.builders.bias_dataset_builder"}});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.builders",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets::builders
