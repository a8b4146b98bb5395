// tamrix_helmsy.core.pipelines.identify_rca_drift_pipeline: the root-cause pipelines of feature
// and target drift between two datasets, and their segment-search steps.
//
// A step grows one drift decision tree per searched column (each feature, or the target), drift
// measure and threshold side: over feature tables when the base dataset is a pandas one, over the
// two datasets themselves otherwise. Every tree's segments, the issues of those beyond the
// threshold and the counts of one aggregate issue per measure and side are recorded on the
// running pipeline.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/rca_search_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_rca_drift_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;
namespace rca = rca_search;

namespace {

constexpr const char *kFeatureTag = "RCADriftSegmentsStep - find measures below or below a "
                                    "threshold";
constexpr const char *kTargetTag = "RCATargetDriftSegmentsStep - segments with target drift "
                                   "above/below a threshold.";

constexpr const char *kStepHead =
    "self, base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
    "min_segment_size: int = None, max_tree_depth: int = 5, "
    "threshold_lower: Optional[float] = None, threshold_upper: Optional[float] = None, "
    "threshold_lookup: Dict[str, Tuple[float, float]] = None, "
    "ignore_upper: Optional[bool] = None, ignore_lower: Optional[bool] = None, "
    "encoders: Dict = None, "
    "drift_measures_list: List[Callable[[List[float], List[float]], DriftMeasure]] = None, ";

constexpr const char *kStepTail = "find_most_granular: bool = False, **kwargs";

// The column searched by one pass of a step.
struct Column {
    py::object name;
    bool categorical;
};

// One step's run. The feature step searches each of its features; the target step searches the
// target alone and records a business rule only in the first search that meets it.
void execute(py::object self, py::object log, py::object pipeline, bool target) {
    pipeline.attr("add_tag")(target ? kTargetTag : kFeatureTag);
    py::object base = self.attr("base_dataset");
    py::object comparison = self.attr("comparison_dataset");
    py::object backend = bridge::import_attr("tamrix_helmsy.core.datasets.backend", "DataBackend");
    const bool pandas = bridge::compare(base.attr("data_backend"), backend.attr("PANDAS"), Py_EQ);
    py::object algorithms = bridge::import_module("tamrix_helmsy.core.algorithms");
    py::object breakpoints_of = bridge::import_attr("tamrix_helmsy.core.datasets.utils",
                                                    "calculate_histogram_bin_breakpoints");
    py::object lookup = self.attr("threshold_lookup");
    py::object interval = self.attr("threshold_interval");
    py::object encoders = self.attr("encoders");
    py::object extras = self.attr("kwargs");
    const std::string prefix = target ? "target_drift_RCA_" : "feature_drift_RCA_";
    rca::Aggregates aggregates;
    rca::Labels labels;
    py::object x = py::none();
    py::object y = py::none();
    py::object continuous = py::none();
    py::object categorical = py::none();

    std::vector<py::object> columns;
    if (target) {
        log.attr("info")("RCA target drift scan.");
        columns.push_back(py::none());
    } else {
        for (py::handle feature : py::iter(self.attr("features"))) {
            columns.push_back(py::reinterpret_borrow<py::object>(feature));
        }
    }
    for (py::object &feature : columns) {
        if (!target) {
            log.attr("info")("RCA drift scan for feature " + bridge::str(feature));
        }
        for (py::handle measure : py::iter(self.attr("measures_list"))) {
            py::object name = measure.attr("__name__");
            log.attr("info")("Measure = " + bridge::str(name));
            py::object in_force = rca::measure_interval(lookup, name, interval);
            for (const rca::Side &side :
                 rca::measure_sides(name, self.attr("ignore_lower"), self.attr("ignore_upper"))) {
                py::object bound = in_force[py::int_(side.bound)];
                // The target's name is read again for every search.
                Column column{feature, false};
                if (target) {
                    column.name = base.attr("target_name");
                    column.categorical = bridge::truthy(base.attr("target_categorical"));
                } else {
                    column.categorical =
                        py::list(base.attr("categorical_features")).contains(column.name);
                }
                py::object breakpoints = py::none();
                if (!column.categorical) {
                    breakpoints =
                        breakpoints_of("base_dataset"_a = base, "comparison_dataset"_a = comparison,
                                       "feature_name"_a = column.name);
                    log.attr("debug")("Calculated breakpoints for " + bridge::str(column.name) +
                                      " - " + bridge::str(breakpoints));
                }
                py::dict config(
                    "score_feature"_a = column.name, "threshold"_a = bound,
                    "min_samples"_a = self.attr("group_threshold"), "measure"_a = measure,
                    "maximize"_a = py::bool_(side.maximize),
                    "find_most_granular"_a = self.attr("find_most_granular"),
                    "breakpoints"_a = breakpoints,
                    "is_categorical"_a =
                        target ? py::object(py::bool_(column.categorical))
                               : py::object(base.attr("is_categorical_feature")(column.name)),
                    "max_tree_depth"_a = self.attr("max_tree_depth"));
                if (!encoders.is_none()) {
                    config["encoders"] = encoders;
                }
                rca::log_search(log, side, config["threshold"]);
                py::object tree;
                if (pandas) {
                    if (x.is_none()) {
                        // Both frames are made once per run; the target step's comparison target
                        // goes under the base target's name, so the tree compares one column.
                        if (target) {
                            py::object target_name = base.attr("target_name");
                            x = rca::frame_with_target(base, target_name);
                            y = rca::frame_with_target(comparison, target_name);
                        } else {
                            x = rca::feature_frame(base.attr("features"),
                                                   base.attr("feature_names"));
                            y = rca::feature_frame(comparison.attr("features"),
                                                   comparison.attr("feature_names"));
                        }
                        continuous = base.attr("continuous_features");
                        py::set in_features(base.attr("feature_names"));
                        py::list names;
                        for (py::handle f : py::iter(base.attr("categorical_features"))) {
                            if (in_features.contains(f)) {
                                names.append(f);
                            }
                        }
                        categorical = names;
                    }
                    config["continuous"] = continuous;
                    config["categorical"] = categorical;
                    py::dict fixed("x"_a = x, "y"_a = y);
                    for (auto item : config) {
                        fixed[item.first] = item.second;
                    }
                    tree = bridge::call_with_keywords(
                        algorithms.attr("TamrixDriftDecisionTreePandas"), fixed, extras);
                } else {
                    py::dict fixed("base_dataset"_a = base, "comparison_dataset"_a = comparison);
                    for (auto item : config) {
                        fixed[item.first] = item.second;
                    }
                    tree = bridge::call_with_keywords(
                        algorithms.attr("TamrixDriftDecisionTreeDataset"), fixed, extras);
                }
                rca::Found found = rca::grow(tree);
                auto labelled = labels.name(found.all, target);
                py::object issue_name = py::str(prefix + side.suffix);
                py::object aggregate =
                    aggregates.get(pipeline, measure, side, issue_name, in_force);
                if (target) {
                    aggregate.attr("features").attr("add")(column.name);
                }
                rca::record(pipeline, labelled, found, issue_name, in_force, aggregate,
                            py::dict("feature"_a = column.name, "measure"_a = measure));
            }
        }
    }
}

constexpr const char *kPipelineHead =
    "self, pipeline: Pipeline = None, store: Store = None, base_dataset: AbstractDataset = None, "
    "comparison_dataset: AbstractDataset = None, threshold_lower: Optional[float] = None, "
    "threshold_upper: Optional[float] = None, ignore_lower_threshold: Optional[bool] = None, "
    "ignore_upper_threshold: Optional[bool] = None, "
    "threshold_lookup: Dict[str, Tuple[float, float]] = None, min_segment_size: int = None, "
    "drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, ";

constexpr const char *kPipelineTail =
    "encoders: Dict = None, find_most_granular: bool = False, **kwargs";

// A drift root-cause pipeline: its minimum segment size, its one step built from its settings
// and its further keywords, and a store; the further keywords reach the framework too.
void build_pipeline(bridge::Module &m, const char *name, const char *type, const char *doc,
                    py::object step_class, bool with_features) {
    auto cls = std::make_shared<py::object>();
    std::string parameters = std::string(kPipelineHead) +
                             (with_features ? "features: List[str] = None, " : "") + kPipelineTail;
    *cls = ClassDef(name)
               .bases("Pipeline")
               .doc(doc)
               .attr("TYPE", py::str(type))
               .method(Function("__init__", parameters)
                           .impl([cls, step_class, with_features](NamedArgs a) {
                               py::object self = a["self"];
                               py::object base = a["base_dataset"];
                               py::object size = rca::min_segment_size(a["min_segment_size"], base,
                                                                       "number_of_samples", false);
                               self.attr("min_segment_size") = size;
                               py::dict fixed = rca::drift_step_settings(a, size, with_features);
                               py::object extras = a["kwargs"];
                               py::object step =
                                   bridge::call_with_keywords(step_class, fixed, extras);
                               py::object store = rca::choose_store(a["store"], a["pipeline"]);
                               rca::construct_base(*cls, self, step, store, a["pipeline"], extras);
                           }))
               .build(m);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause pipelines of feature and target drift, and their steps";
    rca::import_pipeline_names(m);
    bridge::import_module_as(m, "numpy", "np");

    bridge::def(m, Function("calculate_breakpoints",
                            "base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
                            "name: str")
                       .returns("np.ndarray")
                       .doc("Histogram bin boundaries of a continuous feature shared by both "
                            "datasets, with Scott's bin width over their values together.")
                       .impl([](py::object base, py::object comparison, py::object name) {
                           return bridge::import_attr("tamrix_helmsy.core.datasets.utils",
                                                      "calculate_histogram_bin_breakpoints")(
                               "base_dataset"_a = base, "comparison_dataset"_a = comparison,
                               "feature_name"_a = name);
                       }));

    for (bool target : {false, true}) {
        const char *name = target ? "RCATargetDriftSegmentsStep" : "RCAFeatureDriftSegmentsStep";
        std::string parameters =
            std::string(kStepHead) + (target ? "" : "features: List[str] = None, ") + kStepTail;
        ClassDef(name)
            .bases("Step")
            .doc(target ? "Step for finding segments in which the target drifts beyond a "
                          "threshold between two datasets."
                        : "Step for finding segments in which a feature drifts beyond a "
                          "threshold between two datasets.")
            .method(Function("__init__", parameters).impl([target](NamedArgs a) {
                rca::keep_drift_settings(a, !target);
            }))
            .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline")
                        .returns("None")
                        .doc("Grow a drift tree per searched column, measure and threshold side "
                             "and record its segments, issues and aggregate on the pipeline.")
                        .impl([target](py::object self, py::object log, py::object pipeline) {
                            execute(self, log, pipeline, target);
                        }))
            .build(m);
    }

    build_pipeline(m, "IdentifyFeatureDriftIssuesRCA", "identify-feature-drift",
                   "Pipeline automatically finds segments in the data where features drift",
                   m.attr("RCAFeatureDriftSegmentsStep"), true);
    build_pipeline(m, "IdentifyTargetDriftIssuesRCA", "identify-target-drift",
                   "Pipeline automatically finds segments in the data where the target drifts",
                   m.attr("RCATargetDriftSegmentsStep"), false);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_rca_drift_pipeline", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::identify_rca_drift_pipeline
