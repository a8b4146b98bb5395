// Package tamrix_helmsy.core.pipelines: the pipeline framework and every pipeline and step of
// the library under one import. Importing the package imports its modules in a fixed order and
// binds their very objects; a name is also resolved on first access while a module being
// imported asks for it, and a pipeline whose module is not part of this build yet says so when
// it is asked for.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "bridge/exports_internal.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pipelines and steps of the library";
    const std::string prefix = "tamrix_helmsy.core.pipelines.";
    std::vector<std::pair<std::string, std::string>> exports;
    auto from = [&](const std::string &module, std::initializer_list<const char *> names) {
        for (const char *name : names) {
            exports.emplace_back(name, prefix + module);
        }
    };
    from("data_pipeline", {"DataPipeline"});
    from("debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});
    from("ge_pipeline", {"GEPipeline"});
    from("identify_pipeline", {"IdentifyBiasSources", "IdentifyDemographicLeakagePipeline",
                               "IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline"});
    from("identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"});
    from("identify_metric_issues_pipeline",
         {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"});
    from("identify_drift_pipeline",
         {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"});
    from("identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"});
    from("identify_rca_drift_pipeline",
         {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"});
    from("identify_metric_issues_rca_pipeline",
         {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"});
    from("identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"});
    from("repair_pipeline", {"RepairResamplePipeline"});
    from("evaluate_debias_pipeline", {"EvaluateDebiasPipeline"});
    from("eda_pipeline", {"BiasEDAPipeline"});
    from("infer_protected_pipeline", {"InferProtectedDataPipeline"});
    from("data_issues_pipeline.data_issues_pipeline",
         {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"});
    from("steps", {"BinningStep",
                   "CalculateMetricsStep",
                   "CalculatePipelineChangeStatsStep",
                   "CalculateRepairedMetricsStep",
                   "DataPipelineKPIsStep",
                   "DebiasPipelineKPIsStep",
                   "DemographicLeakageStep",
                   "FitModelStep",
                   "FitRepairedModelStep",
                   "FitSegmentStep",
                   "GetGroupLabelStep",
                   "make_binned_dataset",
                   "make_repaired_dataset",
                   "NearestNeighborsStep",
                   "ProfilerStep",
                   "ProtectedStatsStep",
                   "RankBiasedSegmentsStep",
                   "resample_group",
                   "ResampleBiasedSegmentsStep",
                   "ResampleCustomSegmentsStep",
                   "ResampleUnbiasedSegmentsStep",
                   "TargetLeakageStep"});
    from("identify_timeseries_pipeline", {"TimeseriesPipeline"});
    from("pipeline", {"PipelineState", "Pipeline"});
    // The export list: alphabetical without regard to case, then the framework's two names.
    std::vector<std::string> exported;
    for (const auto &entry : exports) {
        if (entry.first != "PipelineState" && entry.first != "Pipeline") {
            exported.push_back(entry.first);
        }
    }
    std::sort(exported.begin(), exported.end(), [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
    exported.push_back("PipelineState");
    exported.push_back("Pipeline");
    bridge::eager_exports(m, exports, exported);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines
