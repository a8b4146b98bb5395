// Package tamrix_helmsy.core.datasets.pandas: the pandas datasets. The recommender, embeddings
// and time-series datasets join the export list with their modules; until then their names say
// that they are not available yet.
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
    // A star import binds what exists in this build.
    py::list exports;
    exports.append(py::str("SimplePandasDataset"));
    exports.append(py::str("BiasPandasDataset"));
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.pandas",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::datasets::pandas
