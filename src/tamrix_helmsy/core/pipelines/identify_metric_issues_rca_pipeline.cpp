// tamrix_helmsy.core.pipelines.identify_metric_issues_rca_pipeline: the root-cause pipelines of a
// model's metric problems, and their segment-search steps.
//
// A step grows one metric decision tree per metric of its registry and per threshold side over
// the validation rows of the dataset (over feature tables on pandas data, over the dataset
// itself on every other back end) and records each tree's segments, issues and one aggregate
// issue on the running pipeline. A business rule keeps the segment name it got first throughout
// one run, whichever metric or side finds it again.
#include <memory>
#include <string>

#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/rca_search_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_metric_issues_rca_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace rca = rca_search;

namespace {

constexpr const char *kTag = "MetricsSegmentsStep - find metrics below or below a threshold";

constexpr const char *kStepParameters =
    "self, model: Model, dataset: AbstractDataset, bias_params: Optional[BiasParams] = None, "
    "min_segment_size: Optional[int] = None, max_tree_depth: int = 5, "
    "threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
    "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, ignore_upper=False, "
    "ignore_lower=False, encoders: Dict = None, metric_filter: List[str] = None, ";

constexpr const char *kStepTail = "find_most_granular: bool = False, "
                                  "split_on_features: Optional[Sequence[str]] = None, **kwargs";

// The step's settings in the order the step keeps them.
void keep_settings(py::object self, py::args a) {
    // a: self, then model, dataset, bias_params, min_segment_size, max_tree_depth, lower, upper,
    // lookup, ignore_upper, ignore_lower, encoders, metric_filter, metrics_list, use_metric_diff,
    // find_most_granular, split_on_features
    py::object dataset = a[2];
    if (dataset.is_none()) {
        bridge::raise_value_error("A " + bridge::str(py::type::of(self).attr("__name__")) +
                                  " object needs a Dataset object to read data from.");
    }
    rca::refuse_both_ignored(a[9], a[10]);
    self.attr("dataset") = dataset;
    self.attr("threshold_interval") = py::make_tuple(a[6], a[7]);
    self.attr("group_threshold") = a[4];
    self.attr("model") = a[1];
    self.attr("bias_params") = a[3];
    self.attr("max_tree_depth") = a[5];
    self.attr("threshold_lookup") = a[8];
    self.attr("ignore_lower") = a[10];
    self.attr("ignore_upper") = a[9];
    self.attr("encoders") = a[11];
    self.attr("metric_filter") = a[12];
    self.attr("metrics_list") = a[13];
    self.attr("use_metric_diff") = a[14];
    self.attr("find_most_granular") = a[15];
    self.attr("split_on_features") = a[16];
}

// Column names in order, names of mixed types (text and integers) too.
py::object sorted_list(py::handle items) { return bridge::columns::sorted_values(items); }

// The feature tables of the pandas tree, made once per run and only when a pandas tree is grown.
struct Tables {
    py::object x;
    py::object y;
    py::object predictions; // None unless the tree is to score the dataset's own predictions
    py::object continuous;
    py::object categorical;
};

Tables tables_of(py::object self, py::object dataset) {
    py::object pd = bridge::import_module("pandas");
    py::object names = dataset.attr("feature_names");
    py::object features = dataset.attr("features_validation");
    Tables t;
    py::object frame = rca::ordered_features(features, names);
    t.x = bridge::columns::computable_frame(frame);
    py::dict target;
    target[dataset.attr("target_name")] = dataset.attr("target_validation");
    t.y = pd.attr("DataFrame")(target);
    t.predictions = py::none();
    py::object model = self.attr("model");
    if (model.is_none() && bridge::truthy(dataset.attr("has_predictions"))) {
        t.predictions = dataset.attr("prediction_validation").attr("to_numpy")();
    } else if (!model.is_none()) {
        // The model predicts once, on the frame as it was fitted on it; the tree then splits
        // the computable frame.
        t.predictions = rca::model_predictions(model, frame);
    }
    t.continuous = sorted_list(dataset.attr("continuous_features"));
    py::set categorical;
    py::object in_features = py::set(names);
    for (py::handle name : py::iter(dataset.attr("categorical_features"))) {
        if (in_features.contains(name)) {
            categorical.add(name);
        }
    }
    t.categorical = sorted_list(categorical);
    return t;
}

void execute(py::object self, py::object log, py::object pipeline) {
    pipeline.attr("add_tag")(kTag);
    py::object dataset = self.attr("dataset");
    py::object bias_params = self.attr("bias_params");
    py::object backend = bridge::import_attr("tamrix_helmsy.core.datasets.backend", "DataBackend");
    const bool pandas =
        bridge::compare(dataset.attr("data_backend"), backend.attr("PANDAS"), Py_EQ);
    py::object algorithms = bridge::import_module("tamrix_helmsy.core.algorithms");
    py::object encoders = self.attr("encoders");
    py::object metric_filter = self.attr("metric_filter");
    py::object lookup = self.attr("threshold_lookup");
    py::object interval = self.attr("threshold_interval");
    const auto sides = rca::sides(self.attr("ignore_lower"), self.attr("ignore_upper"));
    std::unique_ptr<Tables> tables;
    rca::Labels labels;
    py::object aggregate_class = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate");

    for (py::handle metric : py::iter(self.attr("metrics_list"))) {
        py::object name = metric.attr("__name__");
        if (!metric_filter.is_none() && !bridge::truthy(metric_filter.attr("__contains__")(name))) {
            continue;
        }
        log.attr("info")("Metric = " + bridge::str(name));
        py::object in_force = rca::interval_in_force(lookup, name, interval);
        for (const rca::Side &side : sides) {
            py::object bound = in_force[py::int_(side.bound)];
            py::dict config;
            py::object tree_class;
            if (pandas) {
                if (!tables) {
                    tables = std::make_unique<Tables>(tables_of(self, dataset));
                }
                auto field = [&](const char *attr) -> py::object {
                    return bias_params.is_none() ? py::object(py::none())
                                                 : py::object(bias_params.attr(attr));
                };
                py::object bias_dataset =
                    bridge::import_attr("tamrix_helmsy.core.datasets.bias_dataset", "BiasDataset");
                py::object protected_ = py::isinstance(dataset, bias_dataset)
                                            ? py::object(dataset.attr("protected_validation"))
                                            : py::object(py::none());
                rca::log_search(log, side, bound);
                config = py::dict(
                    "x"_a = tables->x, "y"_a = tables->y, "categorical"_a = tables->categorical,
                    "continuous"_a = tables->continuous, "threshold"_a = bound,
                    "min_samples"_a = self.attr("group_threshold"), "model"_a = self.attr("model"),
                    "metric"_a = metric, "maximize"_a = py::bool_(side.maximize),
                    "max_tree_depth"_a = self.attr("max_tree_depth"), "protected"_a = protected_,
                    "positive_outcome_label"_a = field("positive_outcome_label"),
                    "negative_outcome_label"_a = field("negative_outcome_label"),
                    "privileged"_a = field("privileged"),
                    "find_most_granular"_a = self.attr("find_most_granular"),
                    "split_on_features"_a = self.attr("split_on_features"),
                    "use_metric_diff"_a = self.attr("use_metric_diff"),
                    "unprivileged"_a = field("unprivileged"));
                if (!tables->predictions.is_none()) {
                    config["predictions"] = tables->predictions;
                }
                tree_class = algorithms.attr("TamrixMetricDecisionTreePandas");
            } else {
                rca::log_search(log, side, bound);
                config =
                    py::dict("x"_a = dataset, "model"_a = self.attr("model"), "metric"_a = metric,
                             "maximize"_a = py::bool_(side.maximize), "threshold"_a = bound,
                             "min_samples"_a = self.attr("group_threshold"), "max_depth"_a = -1,
                             "use_metric_diff"_a = self.attr("use_metric_diff"),
                             "find_most_granular"_a = self.attr("find_most_granular"),
                             "bias_params"_a = bias_params,
                             "split_on_features"_a = self.attr("split_on_features"));
                tree_class = algorithms.attr("TamrixMetricDecisionTreeDataset");
            }
            if (!encoders.is_none()) {
                config["encoders"] = encoders;
            }
            rca::Found found = rca::grow(bridge::call(tree_class, py::tuple(), config));
            auto labelled = labels.name(found.all, false);
            py::object issue_name = name + py::str("_RCA_") + py::str(side.suffix);
            py::object aggregate = aggregate_class("name"_a = issue_name, "metric"_a = metric);
            aggregate.attr("threshold") = in_force;
            pipeline.attr("add_aggregate_issue")(aggregate);
            rca::record(pipeline, labelled, found, issue_name, in_force, aggregate,
                        py::dict("metric"_a = metric));
        }
    }
}

// A concrete step: the abstract step's settings with its registry and its use of the metric
// difference fixed.
ClassDef concrete_step(py::object base, const char *name, const char *doc,
                       const char *registry_module, const char *registry, bool use_metric_diff) {
    return std::move(
        ClassDef(name)
            .bases("AbstractMetricsSegmentsStep")
            .doc(doc)
            .method(Function("__init__", std::string(kStepParameters) + kStepTail)
                        .impl([base, registry_module, registry, use_metric_diff](py::args a) {
                            py::object self = a[0];
                            static const char *const names[] = {
                                "model",           "dataset",
                                "bias_params",     "min_segment_size",
                                "max_tree_depth",  "threshold_lower",
                                "threshold_upper", "threshold_lookup",
                                "ignore_upper",    "ignore_lower",
                                "encoders",        "metric_filter"};
                            py::dict kwargs;
                            for (std::size_t i = 0; i < std::size(names); ++i) {
                                kwargs[names[i]] = a[i + 1];
                            }
                            kwargs["metrics_list"] = bridge::import_attr(registry_module, registry);
                            kwargs["use_metric_diff"] = py::bool_(use_metric_diff);
                            kwargs["find_most_granular"] = a[13];
                            kwargs["split_on_features"] = a[14];
                            bridge::call(base.attr("__init__"), py::make_tuple(self), kwargs);
                        })));
}

constexpr const char *kPipelineParameters =
    "self, pipeline: Pipeline = None, model: Model = None, store=None, "
    "dataset: BiasDataset = None, bias_params: BiasParams = None, threshold_lower: float = 0.5, "
    "threshold_upper: float = 1.0, ignore_lower_threshold: bool = False, "
    "ignore_upper_threshold: bool = True, "
    "threshold_lookup: Dict[str, Tuple[float, float]] = None, min_segment_size: int = None, "
    "encoders: Dict = None, metric_filter: List[str] = None, find_most_granular: bool = False, "
    "split_on_features: Optional[List[str]] = None, **kwargs";

// The pipelines hold no search of their own: they derive the minimum segment size, build their
// step, prepare the store and hand them to the framework.
void build_pipeline(bridge::Module &m, const char *name, const char *type, const char *doc,
                    const char *step_name) {
    auto cls = std::make_shared<py::object>();
    py::object step_class = m.attr(step_name);
    *cls =
        ClassDef(name)
            .bases("Pipeline")
            .doc(doc)
            .attr("TYPE", py::str(type))
            .method(Function("__init__", kPipelineParameters).impl([cls, step_class](py::args a) {
                // a: self, pipeline, model, store, dataset, bias_params, lower,
                // upper, ignore_lower, ignore_upper, lookup, min_segment_size,
                // encoders, metric_filter, find_most_granular,
                // split_on_features, kwargs
                py::object self = a[0];
                py::object parent = a[1];
                py::object model = a[2];
                py::object dataset = a[4];
                py::object bias_params = a[5];
                self.attr("model") = model;
                self.attr("dataset") = dataset;
                self.attr("bias_params") = bias_params;
                py::object size =
                    rca::min_segment_size(a[11], dataset, "number_of_validation_samples", true);
                self.attr("min_segment_size") = size;
                py::object step = step_class(
                    "model"_a = model, "dataset"_a = dataset, "bias_params"_a = bias_params,
                    "min_segment_size"_a = size, "threshold_lower"_a = a[6],
                    "threshold_upper"_a = a[7], "threshold_lookup"_a = a[10],
                    "ignore_upper"_a = a[9], "ignore_lower"_a = a[8], "encoders"_a = a[12],
                    "metric_filter"_a = a[13], "find_most_granular"_a = a[14],
                    "split_on_features"_a = a[15]);
                py::object store = rca::choose_store(a[3], parent);
                if (!dataset.is_none()) {
                    store.attr("dataset") = dataset;
                    store.attr("bias_params") = bias_params;
                }
                store.attr("model") = model;
                rca::construct_base(*cls, self, step, store, parent, a[16]);
            }))
            .build(m);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause pipelines of accuracy and bias metric issues, and their steps";
    rca::import_pipeline_names(m);
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});

    ClassDef("AbstractMetricsSegmentsStep")
        .doc("Base of the steps that search the segments in which a metric leaves its threshold "
             "interval.")
        .bases("Step")
        .method(Function("__init__", std::string(kStepParameters) +
                                         "metrics_list: List[Callable] = None, "
                                         "use_metric_diff: bool = False, " +
                                         kStepTail)
                    .impl([](py::args a) { keep_settings(a[0], a); }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline")
                    .returns("None")
                    .doc("Grow a metric tree per metric and threshold side over the validation "
                         "rows and record its segments, issues and aggregate on the pipeline.")
                    .impl(&execute))
        .build(m);

    py::object abstract = m.attr("AbstractMetricsSegmentsStep");
    concrete_step(abstract, "AccuracyMetricsSegmentsStep",
                  "Step for finding segments with low accuracy metric values",
                  "tamrix_helmsy.core.metrics.accuracy", "ACCURACY_METRICS_REGISTRY", false)
        .build(m);
    concrete_step(abstract, "BiasMetricsSegmentsStep",
                  "Step for finding segments with low bias metric values",
                  "tamrix_helmsy.core.metrics.bias", "BIAS_METRICS_REGISTRY", true)
        .build(m);

    build_pipeline(m, "IdentifyAccuracyMetricIssuesRCA", "accuracy-metrics-issue",
                   "Pipeline automatically finds segments in the data with accuracy metric "
                   "values under a given threshold",
                   "AccuracyMetricsSegmentsStep");
    build_pipeline(m, "IdentifyBiasMetricIssuesRCA", "bias-metrics-issue",
                   "Pipeline automatically finds segments in the data with bias metric values "
                   "under a given threshold",
                   "BiasMetricsSegmentsStep");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_metric_issues_rca_pipeline", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::pipelines::identify_metric_issues_rca_pipeline
