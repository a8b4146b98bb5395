// tamrix_helmsy.core.pipelines.identify_rca_concept_drift_pipeline: the root-cause pipeline of
// concept drift, the change between two datasets in how the target depends on a feature, and
// its segment-search step.
//
// The step grows one concept-drift decision tree per feature, measure and threshold side over
// the rows of both datasets (pandas frames made once per run) and records each tree's segments,
// issues and the counts of one aggregate issue per measure and side on the running pipeline.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/rca_search_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_rca_concept_drift_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;
namespace rca = rca_search;

namespace {

constexpr const char *kTag = "RCAConceptDriftSegmentsStep - find measures below or below a "
                             "threshold";
constexpr const char *kIssuePrefix = "concept_drift_RCA_";

void execute(py::object self, py::object log, py::object pipeline) {
    pipeline.attr("add_tag")(kTag);
    py::object base = self.attr("base_dataset");
    py::object target_name = base.attr("target_name");
    // Both targets go under the base target's name, so the tree compares one column.
    py::object x = rca::frame_with_target(base, target_name);
    py::object y = rca::frame_with_target(self.attr("comparison_dataset"), target_name);
    py::object continuous = base.attr("continuous_features");
    py::object categorical = base.attr("categorical_features");
    // The tree bins every column it is not told is categorical, the target included: a
    // categorical target joins (a copy of) the categorical list, so its classes are counted as
    // they are and a text target can be compared at all.
    if (bridge::truthy(base.attr("target_categorical"))) {
        py::list with_target(categorical);
        if (!with_target.contains(target_name)) {
            with_target.append(target_name);
        }
        categorical = with_target;
    }
    py::object tree_class =
        bridge::import_attr("tamrix_helmsy.core.algorithms", "TamrixConceptDriftDecisionTree");
    py::object lookup = self.attr("threshold_lookup");
    py::object interval = self.attr("threshold_interval");
    py::object encoders = self.attr("encoders");
    py::object extras = self.attr("kwargs");
    rca::Aggregates aggregates;
    rca::Labels labels;

    for (py::handle feature : py::iter(self.attr("features"))) {
        log.attr("info")("RCA concept drift scan for feature " + bridge::str(feature));
        for (py::handle measure : py::iter(self.attr("measures_list"))) {
            py::object name = measure.attr("__name__");
            log.attr("info")("Measure = " + bridge::str(name));
            py::object in_force = rca::measure_interval(lookup, name, interval);
            for (const rca::Side &side :
                 rca::measure_sides(name, self.attr("ignore_lower"), self.attr("ignore_upper"))) {
                py::object issue_name = py::str(std::string(kIssuePrefix) + side.suffix);
                py::object bound = in_force[py::int_(side.bound)];
                py::dict config("categorical"_a = categorical, "continuous"_a = continuous,
                                "score_feature"_a = feature, "target_feature"_a = target_name,
                                "threshold"_a = bound,
                                "min_samples"_a = self.attr("group_threshold"),
                                "measure"_a = measure, "maximize"_a = py::bool_(side.maximize),
                                "find_most_granular"_a = self.attr("find_most_granular"),
                                "max_tree_depth"_a = self.attr("max_tree_depth"));
                if (!encoders.is_none()) {
                    config["encoders"] = encoders;
                }
                rca::log_search(log, side, bound);
                py::dict fixed("x"_a = x, "y"_a = y);
                for (auto item : config) {
                    fixed[item.first] = item.second;
                }
                rca::Found found = rca::grow(bridge::call_with_keywords(tree_class, fixed, extras));
                auto labelled = labels.name(found.all, false);
                py::object aggregate =
                    aggregates.get(pipeline, measure, side, issue_name, in_force);
                rca::record(pipeline, labelled, found, issue_name, in_force, aggregate,
                            py::dict("feature"_a = feature, "measure"_a = measure));
            }
        }
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause pipeline of concept drift, and its step";
    rca::import_pipeline_names(m);

    ClassDef("RCAConceptDriftSegmentsStep")
        .bases("Step")
        .doc("Step for finding segments in which the target's dependence on a feature drifts "
             "beyond a threshold between two datasets.")
        .method(
            Function("__init__",
                     "self, base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
                     "min_segment_size: int = None, max_tree_depth: int = 5, "
                     "threshold_lower: Optional[float] = None, "
                     "threshold_upper: Optional[float] = None, "
                     "threshold_lookup: Dict[str, Tuple[float, float]] = None, "
                     "ignore_upper: Optional[bool] = None, ignore_lower: Optional[bool] = None, "
                     "encoders: Dict = None, "
                     "drift_measures_list: List[Callable] = None, "
                     "features: List[str] = None, find_most_granular: bool = False, "
                     "**kwargs")
                .impl([](NamedArgs a) { rca::keep_drift_settings(a, true); }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline")
                    .returns("None")
                    .doc("Grow a concept-drift tree per feature, measure and threshold side and "
                         "record its segments, issues and aggregate on the pipeline.")
                    .impl(&execute))
        .build(m);

    auto cls = std::make_shared<py::object>();
    py::object step_class = m.attr("RCAConceptDriftSegmentsStep");
    *cls =
        ClassDef("IdentifyConceptDriftIssuesRCA")
            .bases("Pipeline")
            .doc("Pipeline automatically finds segments in the data where there is concept drift")
            .attr("TYPE", py::str("identify-concept-drift"))
            .method(
                Function("__init__", "self, pipeline: Pipeline = None, store: Store = None, "
                                     "base_dataset: AbstractDataset = None, "
                                     "comparison_dataset: AbstractDataset = None, "
                                     "threshold_lower: Optional[float] = None, "
                                     "threshold_upper: Optional[float] = None, "
                                     "ignore_lower_threshold: Optional[bool] = None, "
                                     "ignore_upper_threshold: Optional[bool] = None, "
                                     "threshold_lookup: Dict[str, Tuple[float, float]] = None, "
                                     "min_segment_size: int = None, "
                                     "drift_measures: List[Callable[[List[float], List[float]], "
                                     "DriftMeasure]] = None, "
                                     "features: List[str] = None, encoders: Dict = None, "
                                     "find_most_granular: bool = False, **kwargs")
                    .impl([cls, step_class](NamedArgs a) {
                        py::object self = a["self"];
                        py::object size = rca::min_segment_size(
                            a["min_segment_size"], a["base_dataset"], "number_of_samples", true);
                        self.attr("min_segment_size") = size;
                        // The issue limit is the framework's; every other further keyword is the
                        // step's, and through it the trees'.
                        py::dict to_step =
                            py::reinterpret_borrow<py::dict>(a["kwargs"]).attr("copy")();
                        py::dict to_base;
                        if (to_step.contains("issue_storage_limit")) {
                            to_base["issue_storage_limit"] = to_step["issue_storage_limit"];
                            PyDict_DelItemString(to_step.ptr(), "issue_storage_limit");
                        }
                        py::dict fixed = rca::drift_step_settings(a, size, true);
                        py::object step = bridge::call_with_keywords(step_class, fixed, to_step);
                        py::object store = rca::choose_store(a["store"], a["pipeline"]);
                        rca::construct_base(*cls, self, step, store, a["pipeline"], to_base);
                    }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_rca_concept_drift_pipeline", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::pipelines::identify_rca_concept_drift_pipeline
