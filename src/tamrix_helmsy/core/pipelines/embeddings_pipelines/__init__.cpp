// Package tamrix_helmsy.core.pipelines.embeddings_pipelines: the embeddings drift scan pipeline.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::embeddings_pipelines {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Embeddings scan pipelines";
    bridge::import_names(m,
                         "tamrix_helmsy.core.pipelines.embeddings_pipelines."
                         "identify_embeddings_drift_issues_pipeline",
                         {"EmbeddingsDriftScanPipeline"});
    py::list exports;
    exports.append(py::str("EmbeddingsDriftScanPipeline"));
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.embeddings_pipelines",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::embeddings_pipelines
