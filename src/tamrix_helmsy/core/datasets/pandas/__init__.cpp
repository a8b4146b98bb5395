// Package tamrix_helmsy.core.datasets.pandas: the five public pandas datasets, each the class of
// its module, resolved on first use.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::pandas {

namespace py = pybind11;

void init(bridge::Module &m) {
    const std::string prefix = "tamrix_helmsy.core.datasets.pandas.";
    bridge::lazy_exports(m,
                         {{"SimplePandasDataset", prefix + "simple_pandas_dataset"},
                          {"BiasPandasDataset", prefix + "bias_pandas_dataset"},
                          {"PandasRecommenderDataset", prefix + "base_pandas_recommender_dataset"},
                          {"PandasEmbeddingsDataset", prefix + "pandas_embeddings_dataset"},
                          {"PandasTimeSeriesDataset", prefix + "timeseries_dataset"}});
    py::list exports;
    for (const char *name : {"SimplePandasDataset", "BiasPandasDataset", "PandasRecommenderDataset",
                             "PandasEmbeddingsDataset", "PandasTimeSeriesDataset"}) {
        exports.append(py::str(name));
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.pandas",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets::pandas
