// Package tamrix_helmsy.core.datasets: the dataset interfaces, the two dataset builders and the
// conditional-probability utility under one import path. Each name is the very object of its
// module, resolved on first use, so that importing one dataset module never drags in the
// builders (and through them every pandas dataset) while that module is still loading.
#include <string>
#include <utility>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Dataset interfaces, builders and utilities";
    const std::string prefix = "tamrix_helmsy.core.datasets.";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"AbstractDataset", prefix + "abstract_dataset"},
        {"AbstractEmbeddingsDataset", prefix + "abstract_embeddings_dataset"},
        {"AbstractRecommenderDataset", prefix + "abstract_recommender_dataset"},
        {"SimpleDataset", prefix + "simple_dataset"},
        {"BiasDataset", prefix + "bias_dataset"},
        {"SimpleDatasetBuilder", prefix + "builders.simple_dataset_builder"},
        {"BiasDatasetBuilder", prefix + "builders.bias_dataset_builder"},
        {"calculate_conditional_probs", prefix + "utils"},
        {"DataBackend", prefix + "backend"},
        {"PredictionCache", prefix + "abstract_dataset"},
        {"DatasetSegment", prefix + "abstract_dataset"},
        {"AbstractTimeseriesDataset", prefix + "abstract_timeseries_dataset"},
    };
    bridge::lazy_exports(m, names);
    py::list exports;
    for (const auto &entry : names) {
        exports.append(py::str(entry.first));
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets
