// tamrix_helmsy.core.snapshots.embeddings_snapshots: in-memory snapshots of item embeddings.
//
// An embeddings snapshot ties a base embeddings dataset and a comparison one to a project and
// runs the embeddings drift scan on them. It is never stored and never announced: creating one
// raises no event, its scan records nothing, and the manager keeps no list. Snapshots made
// without a store of their own share one store, made once with the class.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_common_internal.hpp"

namespace tamrix_helmsy::core::snapshots::embeddings_snapshots {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoComparison =
    "This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.";

constexpr const char *kScanDoc =
    "Compute the encoding drift metrics between the snapshot's dataset and its comparison "
    "dataset and test each against its threshold interval.\n"
    "\n"
    "        :param issue_storage_limit: the largest number of issues kept.\n"
    "        :param ignore_lower_threshold: do not test the lower bounds.\n"
    "        :param ignore_upper_threshold: do not test the upper bounds (the default).\n"
    "        :param metric_filter: the names of the metrics to compute; None computes all\n"
    "            registered encoding metrics.\n"
    "        :param kwargs: further settings handed to the pipeline, its steps and the metrics:\n"
    "            `metric_thresholds` (metric name to (lower, upper)) and `threshold_interval`\n"
    "            (default (0.5, 1.0)).\n"
    "        :return: the segments, issues and aggregate issues as three data frames.\n"
    "        ";

py::object scan_drift_metrics(py::dict g, py::object self, bridge::NamedArgs a) {
    if (self.attr("comparison_dataset").is_none()) {
        bridge::raise_value_error(kNoComparison);
    }
    py::dict args("dataset"_a = self.attr("dataset"),
                  "comparison_dataset"_a = self.attr("comparison_dataset"),
                  "issue_storage_limit"_a = a["issue_storage_limit"],
                  "ignore_lower_threshold"_a = a["ignore_lower_threshold"],
                  "ignore_upper_threshold"_a = a["ignore_upper_threshold"],
                  "metric_filter"_a = a["metric_filter"]);
    add_keywords(args, a["kwargs"], "EmbeddingsDriftScanPipeline");
    // Looked up on its module at each call so a replaced class takes effect.
    py::object pipeline_cls =
        bridge::import_module("tamrix_helmsy.core.pipelines.embeddings_pipelines."
                              "identify_embeddings_drift_issues_pipeline")
            .attr("EmbeddingsDriftScanPipeline");
    py::object pipeline = bridge::call(pipeline_cls, py::tuple(), args);
    pipeline.attr("run")();
    return g["output_to_dataframe"](py::make_tuple(pipeline.attr("get_segments")(),
                                                   pipeline.attr("get_issues_output")(),
                                                   pipeline.attr("get_aggregate_issues")()));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of embeddings datasets";
    // Field types name the project class, whose module imports this one; keep them as text.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(
        m, "tamrix_helmsy.core.config",
        {"PipelineDetails", "get_pipeline_details", "use_config_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.issues.issues", {"DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshot_stage", {"SnapshotStatus"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_embeddings_dataset",
                         {"AbstractEmbeddingsDataset"});
    // The result shape and its conversion are the tabular snapshot's.
    bridge::import_names(
        m, "tamrix_helmsy.core.snapshots.snapshots",
        {"SegmentsType", "IssuesType", "AggregateIssuesType", "ScanResult", "output_to_dataframe"});
    py::dict g = m.attr("__dict__");

    auto snapshot_cls = std::make_shared<py::object>();
    ClassDef snapshot_def = std::move(
        ClassDef("EmbeddingsSnapshot")
            .doc("An embeddings dataset, and the comparison embeddings dataset its drift scan "
                 "needs, of one project, kept in memory only.")
            .field("project", "Project")
            .field("id", "Optional[str]")
            .field("name", "str")
            .field("dataset", "AbstractEmbeddingsDataset")
            .field("comparison_dataset", "Optional[AbstractEmbeddingsDataset]")
            .field("pipeline_id", "Optional[str]")
            .field("run_id", "Optional[str]")
            .field("status", "SnapshotStatus", bridge::eval_in(m, "SnapshotStatus.INITIAL"))
            .field("store", "Store", m.attr("Store")()));
    add_identity(snapshot_def, snapshot_cls)
        .classmethod(memory_snapshot_from_json(
            "EmbeddingsSnapshot", "The snapshot described by a mapping of its fields, in "
                                  "`project`; it carries no datasets."));
    snapshot_def.decorated(
        Function("scan_drift_metrics", "self, *, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
                                       "ignore_lower_threshold: bool = False, "
                                       "ignore_upper_threshold: bool = True, "
                                       "metric_filter: Optional[List[str]] = None, **kwargs")
            .returns("ScanResult")
            .doc(kScanDoc)
            .impl([g](bridge::NamedArgs a) { return scan_drift_metrics(g, a["self"], a); }),
        {m.attr("use_config_for_missing_args")});
    *snapshot_cls = bridge::make_dataclass(m, snapshot_def, py::dict("eq"_a = false));

    ClassDef("EmbeddingsSnapshotManager")
        .doc("Creates the embeddings snapshots of one project.")
        .method(
            Function("__init__", "self, aproject").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .method(
            Function("create", "self, *, name: str, dataset: AbstractEmbeddingsDataset, "
                               "comparison_dataset: Optional[AbstractEmbeddingsDataset] = None, "
                               "pipeline_details: Optional[PipelineDetails] = None, "
                               "status: SnapshotStatus = SnapshotStatus.INITIAL")
                .returns("EmbeddingsSnapshot")
                .doc("A new embeddings snapshot of this project, in memory only; its pipeline "
                     "and run ids come from `pipeline_details`, or from the pipeline run in "
                     "progress.")
                .impl([snapshot_cls](py::object self, py::object name, py::object dataset,
                                     py::object comparison, py::object details, py::object status) {
                    auto [pipeline_id, run_id] = pipeline_ids(details);
                    return (*snapshot_cls)(
                        "project"_a = self.attr("_project"), "id"_a = py::none(), "name"_a = name,
                        "dataset"_a = dataset, "comparison_dataset"_a = comparison,
                        "pipeline_id"_a = pipeline_id, "run_id"_a = run_id, "status"_a = status);
                }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.embeddings_snapshots",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::embeddings_snapshots
