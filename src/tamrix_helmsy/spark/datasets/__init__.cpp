// Package tamrix_helmsy.spark.datasets: the Spark datasets and their builders under one import.
// Classes whose modules land later resolve when first used and say that they are not available
// yet until then; the frame utilities and the dataset mixin are imported from their modules.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::datasets {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark datasets and their builders";
    const std::string prefix = "tamrix_helmsy.spark.datasets.";
    bridge::lazy_exports(m, {{"SimpleSparkDataset", prefix + "simple_spark_dataset"},
                             {"BiasSparkDataset", prefix + "bias_spark_dataset"},
                             {"SimpleSparkDatasetBuilder", prefix + "builders"},
                             {"BiasSparkDatasetBuilder", prefix + "builders"},
                             {"SparkRecommenderDataset", prefix + "base_spark_recommender_dataset"},
                             {"SparkEmbeddingsDataset", prefix + "base_spark_embeddings_dataset"},
                             {"SparkTimeSeriesDataset", prefix + "base_spark_timeseries_dataset"}});
    py::list exports;
    for (const char *name : {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                             "BiasSparkDatasetBuilder", "SparkRecommenderDataset",
                             "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"}) {
        exports.append(py::str(name));
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::datasets
