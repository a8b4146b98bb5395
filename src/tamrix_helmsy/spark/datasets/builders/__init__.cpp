// Package tamrix_helmsy.spark.datasets.builders: the builders that turn the caller's Spark
// frames into Spark datasets.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::datasets::builders {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builders of Spark datasets";
    const std::string prefix = "tamrix_helmsy.spark.datasets.builders.";
    bridge::lazy_exports(m, {{"SimpleSparkDatasetBuilder", prefix + "simple_dataset_builder"},
                             {"BiasSparkDatasetBuilder", prefix + "bias_dataset_builder"}});
    py::list names;
    names.append(py::str("SimpleSparkDatasetBuilder"));
    names.append(py::str("BiasSparkDatasetBuilder"));
    m.attr("__all__") = names;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets.builders",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::datasets::builders
