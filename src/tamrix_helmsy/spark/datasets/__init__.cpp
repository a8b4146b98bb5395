// Package tamrix_helmsy.spark.datasets: the Spark datasets and their builders under one import.
// Loading it loads the dataset modules and the builders; the frame utilities and the dataset
// mixin are imported from their modules.
#include <string>

#include "bridge/exports_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::datasets {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark datasets and their builders";
    const std::string prefix = "tamrix_helmsy.spark.datasets.";
    // Loaded in this order; `__all__` lists the names in its own order.
    bridge::eager_exports(m,
                          {{"SimpleSparkDataset", prefix + "simple_spark_dataset"},
                           {"SparkEmbeddingsDataset", prefix + "base_spark_embeddings_dataset"},
                           {"SparkRecommenderDataset", prefix + "base_spark_recommender_dataset"},
                           {"BiasSparkDataset", prefix + "bias_spark_dataset"},
                           {"BiasSparkDatasetBuilder", prefix + "builders"},
                           {"SimpleSparkDatasetBuilder", prefix + "builders"},
                           {"SparkTimeSeriesDataset", prefix + "base_spark_timeseries_dataset"}},
                          {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                           "BiasSparkDatasetBuilder", "SparkRecommenderDataset",
                           "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::spark::datasets
