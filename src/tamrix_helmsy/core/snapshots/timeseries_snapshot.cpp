// tamrix_helmsy.core.snapshots.timeseries_snapshot: in-memory snapshots of time series.
//
// A time-series snapshot ties a univariate series (and an optional comparison series) to a
// project and runs the time-series profile scan on it. Unlike the tabular snapshot it is never
// stored: creating one raises no event, its scan records nothing, and the manager keeps no list.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_common_internal.hpp"

namespace tamrix_helmsy::core::snapshots::timeseries_snapshot {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kScanDoc =
    "Profile the snapshot's series (with its predictions and the comparison series) and test "
    "the profiles' statistics against thresholds.\n"
    "\n"
    "        :param issue_storage_limit: the largest number of issues kept.\n"
    "        :param metric_filter: the names of the time-series profiles to run; None runs all\n"
    "            registered profiles.\n"
    "        :param threshold_lookup: per profile, a mapping from statistic name to a (lower,\n"
    "            upper) pair; None uses the built-in table.\n"
    "        :param kwargs: further settings handed to the pipeline and to every profile that\n"
    "            names them (for example `period`, `nlags`, `lags`, `method`).\n"
    "        :return: the segments, issues and aggregate issues as three data frames.\n"
    "        ";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of time series";
    // Field types name the project class, whose module imports this one; keep them as text.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "dataclasses", {"dataclass", "field"});
    bridge::import_names(
        m, "tamrix_helmsy.core.config",
        {"PipelineDetails", "get_pipeline_details", "use_config_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.issues.issues", {"DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshot_stage", {"SnapshotStatus"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_timeseries_dataset",
                         {"AbstractTimeseriesDataset"});
    // The result shape and its conversion are the tabular snapshot's.
    bridge::import_names(
        m, "tamrix_helmsy.core.snapshots.snapshots",
        {"SegmentsType", "IssuesType", "AggregateIssuesType", "ScanResult", "output_to_dataframe"});
    py::dict g = m.attr("__dict__");

    auto snapshot_cls = std::make_shared<py::object>();
    ClassDef snapshot_def = std::move(
        ClassDef("TimeseriesSnapshot")
            .doc("A time series, and an optional comparison series, of one project, kept in "
                 "memory only.")
            .field("project", "Project")
            .field("id", "Optional[str]")
            .field("name", "str")
            .field("dataset", "AbstractTimeseriesDataset")
            .field("comparison_dataset", "Optional[AbstractTimeseriesDataset]")
            .field("pipeline_id", "Optional[str]")
            .field("run_id", "Optional[str]")
            .field("status", "SnapshotStatus", bridge::eval_in(m, "SnapshotStatus.INITIAL"))
            .field_factory("store", "Store", m.attr("Store"))
            .method(Function("__post_init__", "self").impl([](py::object) {})));
    add_identity(snapshot_def, snapshot_cls)
        .classmethod(memory_snapshot_from_json(
            "TimeseriesSnapshot", "The snapshot described by a mapping of its fields, in "
                                  "`project`; it carries no series."));
    snapshot_def.decorated(
        Function("scan_timeseries_metrics",
                 "self, *, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
                 "metric_filter: Optional[List[str]] = None, "
                 "threshold_lookup: Optional[Dict[str, Dict[str, Tuple]]] = None, **kwargs")
            .returns("ScanResult")
            .doc(kScanDoc)
            .impl([g](py::object self, py::object limit, py::object filter, py::object lookup,
                      py::dict kwargs) {
                py::dict args("dataset"_a = self.attr("dataset"),
                              "comparison_dataset"_a = self.attr("comparison_dataset"),
                              "issue_storage_limit"_a = limit, "metric_filter"_a = filter,
                              "threshold_lookup"_a = lookup);
                add_keywords(args, kwargs, "TimeseriesPipeline");
                // Looked up on its module at each call so a replaced class takes effect.
                py::object pipeline_cls =
                    bridge::import_module(
                        "tamrix_helmsy.core.pipelines.identify_timeseries_pipeline")
                        .attr("TimeseriesPipeline");
                py::object pipeline = bridge::call(pipeline_cls, py::tuple(), args);
                pipeline.attr("run")();
                return g["output_to_dataframe"](py::make_tuple(
                    pipeline.attr("get_segments")(), pipeline.attr("get_issues_output")(),
                    pipeline.attr("get_aggregate_issues")()));
            }),
        {m.attr("use_config_for_missing_args")});
    *snapshot_cls = bridge::make_dataclass(m, snapshot_def);

    ClassDef("TimeseriesSnapshotManager")
        .doc("Creates the time-series snapshots of one project.")
        .method(
            Function("__init__", "self, aproject").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .method(
            Function("create", "self, *, name: str, dataset: AbstractTimeseriesDataset, "
                               "comparison_dataset: Optional[AbstractTimeseriesDataset] = None, "
                               "pipeline_details: Optional[PipelineDetails] = None, "
                               "status: SnapshotStatus = SnapshotStatus.INITIAL")
                .returns("TimeseriesSnapshot")
                .doc("A new time-series snapshot of this project, in memory only; its "
                     "pipeline and run ids come from `pipeline_details`, or from the "
                     "pipeline run in progress.")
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

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.timeseries_snapshot",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::timeseries_snapshot
