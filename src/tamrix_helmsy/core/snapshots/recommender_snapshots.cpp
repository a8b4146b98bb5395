// tamrix_helmsy.core.snapshots.recommender_snapshots: snapshots of recommender data and the
// project's manager that makes them.
//
// A recommender snapshot is never stored itself; only its scans are, through the scan-started and
// scan-finished events. The accuracy scan builds its pipeline before it announces the scan, so a
// refused call (both threshold sides ignored, no dataset) leaves no scan record, and a run that
// raises is recorded as the scan's failure with its end time.
#include <map>
#include <memory>
#include <string>

#include "bridge/docs.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/pipeline_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_common_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"

namespace tamrix_helmsy::core::snapshots::recommender_snapshots {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kScanName = "scan_accuracy_metrics";

py::object scan_accuracy_metrics(py::dict g, py::object self, py::object limit, py::dict kwargs) {
    py::object dataset = self.attr("dataset");
    py::object pipeline = g["RecommenderAccuracyMetricsScanPipeline"](
        "dataset"_a = dataset, "issue_storage_limit"_a = limit,
        "index_col"_a = dataset.attr("user_identifier"), "metric_kwargs"_a = kwargs);
    return snapshots::run_pipeline_scan(g, self, g["SnapshotScanType"].attr("RECOMMENDER_METRICS"),
                                        py::str(kScanName), [&] { return pipeline; });
}

const std::map<std::string, std::string> &descriptions() {
    static const std::map<std::string, std::string> texts = {
        {"issue_storage_limit", "The most issues the scan keeps."},
        {"kwargs",
         "Settings of the scan: `metric_thresholds` (metric name to (lower, upper)), "
         "`threshold_interval` (default (0.5, 1.0)), `metric_filter`, `relevance_threshold` "
         "(default 4.0), `ignore_lower_threshold`, `ignore_upper_threshold`, metric parameters "
         "such as `k`, and the test-period frames `pred_test` and `label_test` of the drift "
         "metrics (left out without them)."},
        {"name", "The snapshot's name."},
        {"dataset", "The recommender dataset to scan."},
        {"comparison_dataset", "An optional second recommender dataset."},
        {"pipeline_id", "Name of the pipeline run the snapshot belongs to; by default the run in "
                        "progress, if any."},
        {"pipeline_run_id", "Identifier of that pipeline run; by default the run in progress."},
        {"params", "Further fields of the snapshot (`status`, `store`)."},
    };
    return texts;
}

std::string describe(const std::string &parameter) {
    auto found = descriptions().find(parameter);
    return found == descriptions().end() ? std::string() : found->second;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of recommender datasets";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module("tamrix_helmsy.core.db");
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"get_pipeline_details", "use_config_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshot_stage", {"SnapshotStatus"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_recommender_dataset",
                         {"AbstractRecommenderDataset"});
    bridge::import_names(m,
                         "tamrix_helmsy.core.pipelines.recommender_pipelines."
                         "identify_recommender_metric_issues_pipeline",
                         {"RecommenderAccuracyMetricsScanPipeline"});
    m.attr("SegmentsType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("IssuesType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("AggregateIssuesType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("ScanResult") =
        bridge::eval_in(m, "Tuple[SegmentsType, IssuesType, AggregateIssuesType]");
    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("output_to_dataframe", "output")
                       .returns("ScanResult")
                       .doc("Segments, issues and aggregate issues as three data frames.")
                       .impl(output_frames));

    auto snapshot_cls = std::make_shared<py::object>();
    ClassDef def("RecommenderSnapshot");
    def.doc("A recommender dataset and an optional comparison recommender dataset of one "
            "project, and the accuracy scan run on them.")
        .field("project", "Project")
        .field("id", "Optional[str]")
        .field("name", "str")
        .field("dataset", "AbstractRecommenderDataset")
        .field("comparison_dataset", "Optional[AbstractRecommenderDataset]")
        .field("pipeline_id", "Optional[str]")
        .field("run_id", "Optional[str]")
        .field("status", "SnapshotStatus", bridge::eval_in(m, "SnapshotStatus.INITIAL"))
        .field_factory("store", "Store", m.attr("Store"))
        .classmethod(memory_snapshot_from_json(
            "RecommenderSnapshot", "The snapshot of a stored JSON record, in `project`; it "
                                   "carries no dataset and cannot be scanned."))
        .decorated(Function("scan_accuracy_metrics",
                            "self, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                       .returns("ScanResult")
                       .impl([g](py::object self, py::object limit, py::dict kwargs) {
                           return scan_accuracy_metrics(g, self, limit, kwargs);
                       }),
                   {m.attr("use_config_for_missing_args")});
    add_identity(def, snapshot_cls);
    *snapshot_cls = bridge::make_dataclass(m, def, py::dict("eq"_a = false));
    bridge::document(snapshot_cls->attr("scan_accuracy_metrics"),
                     "Measure how well the recommendation scores agree with the engagement "
                     "scores and test each recommender metric against its threshold interval.",
                     &describe,
                     "ScanResult\n    The segments, the issues and the aggregate issues, as three "
                     "data frames.");

    ClassDef("RecommenderSnapshotManager")
        .doc("Creates the recommender snapshots of one project.")
        .method(
            Function("__init__", "self, aproject").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .method(Function("create",
                         "self, *, name: str, dataset: AbstractRecommenderDataset, "
                         "comparison_dataset: Optional[AbstractRecommenderDataset] = None, "
                         "pipeline_id: Optional[str] = None, pipeline_run_id: Optional[str] = "
                         "None, **params")
                    .returns("RecommenderSnapshot")
                    .impl([g](py::object self, py::object name, py::object dataset,
                              py::object comparison, py::object pipeline_id,
                              py::object pipeline_run_id, py::dict params) {
                        fill_run_ids(g["get_pipeline_details"](), pipeline_id, pipeline_run_id);
                        py::dict fields("id"_a = py::none(), "name"_a = name, "dataset"_a = dataset,
                                        "comparison_dataset"_a = comparison,
                                        "project"_a = self.attr("_project"),
                                        "pipeline_id"_a = pipeline_id,
                                        "run_id"_a = pipeline_run_id);
                        add_keywords(fields, params, "RecommenderSnapshot");
                        return bridge::call(g["RecommenderSnapshot"], py::tuple(), fields);
                    }))
        .build(m);
    bridge::document(m.attr("RecommenderSnapshotManager").attr("create"),
                     "Make a recommender snapshot of the project (it is not stored; its scans "
                     "are).",
                     &describe, "RecommenderSnapshot\n    The new snapshot.");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.recommender_snapshots",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::recommender_snapshots
