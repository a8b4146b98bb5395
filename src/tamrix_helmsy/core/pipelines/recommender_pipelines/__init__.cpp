// Package tamrix_helmsy.core.pipelines.recommender_pipelines: the recommender scan pipeline.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::recommender_pipelines {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender scan pipelines";
    bridge::import_names(m,
                         "tamrix_helmsy.core.pipelines.recommender_pipelines."
                         "identify_recommender_metric_issues_pipeline",
                         {"RecommenderAccuracyMetricsScanPipeline"});
    py::list exports;
    exports.append(py::str("RecommenderAccuracyMetricsScanPipeline"));
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.recommender_pipelines",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::recommender_pipelines
