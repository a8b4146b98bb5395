// Package tamrix_helmsy.core.pipelines.data_issues_pipeline: the data-issue steps and the two
// pipelines that search datasets for data issues. The comparison functions of its modules
// `core` and `utils` are imported from those modules.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::data_issues_pipeline {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pipelines that search one or two datasets for data issues";
    const std::vector<std::string> names = {"TestDataOrderingIssues",
                                            "TestMissingIDIssues",
                                            "TestDataDuplicationIssues",
                                            "TestDataIssuesStep",
                                            "IdentifySoloDatasetIssuesPipeline",
                                            "IdentifyDataIssuesPipeline"};
    bridge::import_names(
        m, "tamrix_helmsy.core.pipelines.data_issues_pipeline.data_issues_pipeline", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(py::str(name));
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.data_issues_pipeline",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::data_issues_pipeline
