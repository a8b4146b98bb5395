// tamrix_helmsy.core.pipelines.identify_metric_issues_pipeline: the accuracy and bias metric
// scans of a classifier on the validation split of a tabular dataset. Each pipeline fits the
// model first when it has one and the dataset carries no predictions, computes its family's
// metrics (the bias family as the absolute gap between the privileged and the unprivileged
// group), and tests every value against a threshold interval.
//
// Both pipelines need bias parameters (the outcome labels, and for the bias scan the groups)
// and refuse a call without them when they are built; a calculation step that has neither
// predictions nor a model to make them refuses to run with a message naming both.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_calculation_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_issue_test_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/metric_threshold.hpp"

namespace tamrix_helmsy::core::pipelines::identify_metric_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kBiasProtectedRemoved =
    "Tamrix removed the column encoding the protected attribute values from the dataset. The "
    "models are fitted  and metrics are computed on a dataset without the protected attribute "
    "column. The protected attribute values can be found in the  protected_train or "
    "protected_valid fields of each dataset";

// What tells the two scans and their calculation steps apart.
struct Variant {
    const char *pipeline;
    const char *type;
    const char *tag;
    const char *protected_removed;
    bool dataset_first;
    const char *step;
    const char *registry;
    const char *subject; // "accuracy" or "bias", in the steps' messages and log line
};

const Variant kAccuracy{"AccuracyMetricsScanPipeline",
                        "accuracy-metrics-issue",
                        "scan accuracy metrics pipeline",
                        bias::kProtectedRemoved,
                        false,
                        "CalculateAccuracyMetrics",
                        "ACCURACY_METRICS_REGISTRY",
                        "accuracy"};
const Variant kBias{"BiasMetricsScanPipeline",
                    "bias-metrics-issue",
                    "scan bias metrics pipeline",
                    kBiasProtectedRemoved,
                    true,
                    "CalculateBiasMetrics",
                    "BIAS_METRICS_REGISTRY",
                    "bias"};

// The step's predictions: its own, else a back-end handler's for the exact type of its data,
// else the pipeline model's.
void obtain_predictions(py::dict g, py::object self, py::object pipeline) {
    if (!self.attr("pred").is_none()) {
        return;
    }
    py::object model = bridge::builtin("getattr")(pipeline, "model", py::none());
    if (model.is_none()) {
        bridge::raise_value_error(
            "Unable to compute the metrics: the pipeline has no model and the dataset has no "
            "predictions. Give the pipeline a model, or a dataset that carries predictions.");
    }
    py::object x = self.attr("x");
    py::object handler = g["get_calculation_handler"]("predictions", py::type::of(x));
    if (handler.is_none()) {
        self.attr("pred") = model.attr("predict")(x);
        return;
    }
    namespace threshold = snapshots::snapshot_scans::metric_threshold;
    auto made = threshold::handler_predictions(handler, model, x, self.attr("label"),
                                               self.attr("exclude_features"));
    self.attr("x") = made.first;
    self.attr("pred") = made.second;
}

void calculate(py::dict g, const Variant &v, py::object self, py::object log, py::object pipeline) {
    py::object bias_params = self.attr("bias_params");
    if (bias_params.is_none()) {
        bridge::raise_value_error(std::string(v.step) +
                                  " needs bias_params (a BiasParams) for the outcome labels.");
    }
    obtain_predictions(g, self, pipeline);
    py::object chosen = metric_calculation::choose_metrics(self, g[v.registry]);
    const bool bias = &v == &kBias;
    py::dict named("data"_a = self.attr("x"), "pred"_a = self.attr("pred"),
                   "label"_a = self.attr("label"),
                   "positive_outcome_label"_a = bias_params.attr("positive_outcome_label"),
                   "negative_outcome_label"_a = bias_params.attr("negative_outcome_label"));
    if (bias) {
        named["privileged"] = bias_params.attr("privileged");
        named["unprivileged"] = bias_params.attr("unprivileged");
        named["protected"] = self.attr("protected");
    } else {
        named["protected"] = py::none();
        named["privileged"] = py::none();
        named["unprivileged"] = py::none();
    }
    py::dict values;
    for (py::handle metric : py::list(chosen)) {
        py::object name = metric.attr("__name__");
        if (bias) {
            py::dict call(named);
            call["metric"] = metric;
            py::object gaps = bridge::call(g["metric_diff"], py::tuple(), call);
            values[name] = bridge::builtin("abs")(gaps[name]);
        } else {
            values[name] = bridge::call(metric, py::tuple(), named).attr("value");
        }
    }
    metric_calculation::keep_values(
        log, pipeline, values, "Computed " + std::string(v.subject) + " metrics for the dataset");
}

void define_step(bridge::Module &m, const Variant &v) {
    py::dict g = m.attr("__dict__");
    const bool bias = &v == &kBias;
    const std::string params =
        std::string("self, metric_filter: Optional[List[str]] = None, x=None, pred=None, "
                    "label=None, ") +
        (bias ? "protected=None, " : "") +
        "exclude_features: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None";
    const std::string subject = v.subject;
    ClassDef(v.step)
        .bases("Step")
        .doc("Step computing the " + subject +
             " metrics of the registry (or those named in `metric_filter`) on the evaluated "
             "rows" +
             (bias ? ", each as the absolute gap between the privileged and the unprivileged "
                     "group"
                   : "") +
             "; the values go to the store's `metrics`. Without predictions it asks a back-end "
             "handler, else the pipeline's model.")
        .method(Function("__init__", params).impl([subject, bias](bridge::NamedArgs a) {
            py::object self = a["self"];
            for (const char *name : {"x", "pred", "label", "bias_params", "metric_filter"}) {
                self.attr(name) = a[name];
            }
            if (bias) {
                self.attr("protected") = a["protected"];
            }
            py::object exclude = a["exclude_features"];
            self.attr("exclude_features") = exclude.is_none() ? py::object(py::list()) : exclude;
            if (a["x"].is_none()) {
                bridge::raise_value_error("Input feature(s) need to be specified in order to "
                                          "calculate " +
                                          subject + " metrics.");
            }
            if (a["label"].is_none()) {
                // The accuracy text has two blanks before "calculate".
                bridge::raise_value_error("Output labels/values need to be specified in order to " +
                                          std::string(bias ? "" : " ") + "calculate " + subject +
                                          " metrics.");
            }
        }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g, &v](py::object self, py::object log, py::object pipeline, py::dict) {
                        calculate(g, v, self, log, pipeline);
                    }))
        .build(m);
}

void check_arguments(const Variant &v, py::object self, py::object dataset, py::object ignore_lower,
                     py::object ignore_upper) {
    auto thresholds = [&] {
        if (bridge::truthy(ignore_lower) && bridge::truthy(ignore_upper)) {
            bridge::raise_value_error(metric_issue_test::kBothIgnored);
        }
    };
    auto data = [&] {
        if (dataset.is_none()) {
            bridge::raise_value_error("A " + bridge::str(py::type::of(self).attr("__name__")) +
                                      " object needs a Dataset object to read data from.");
        }
    };
    if (v.dataset_first) {
        data();
        thresholds();
    } else {
        thresholds();
        data();
    }
}

void define_pipeline(bridge::Module &m, const Variant &v) {
    py::dict g = m.attr("__dict__");
    const bool bias = &v == &kBias;
    auto cls = std::make_shared<py::object>();
    const std::string params =
        std::string("self, dataset: ") + (bias ? "BiasDataset" : "AbstractDataset") +
        " = None, model: Optional[BaseModel] = None, refit: bool = False, "
        "bias_params: BiasParams = None, threshold_lower: float = 0.5, "
        "threshold_upper: float = 1.0, ignore_lower_threshold: bool = True, "
        "ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None, "
        "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, **kwargs";
    const std::string subject = v.subject;
    *cls =
        ClassDef(v.pipeline)
            .bases("Pipeline")
            .doc("Pipeline testing the " + subject +
                 " metrics of a classifier on the validation split against a threshold "
                 "interval: fits the model when the dataset has no predictions, computes the "
                 "metrics, and reports each value outside its interval as an issue.")
            .attr("TYPE", py::str(v.type))
            .method(Function("__init__", params).impl([g, cls, &v](bridge::NamedArgs a) {
                py::object self = a["self"];
                py::object dataset = a["dataset"];
                py::object model = a["model"];
                py::object bias_params = a["bias_params"];
                check_arguments(v, self, dataset, a["ignore_lower_threshold"],
                                a["ignore_upper_threshold"]);
                if (bias_params.is_none()) {
                    bridge::raise_value_error(
                        "A " + bridge::str(py::type::of(self).attr("__name__")) +
                        " object needs bias parameters passed in the bias_params variable "
                        "(the outcome labels of the metrics).");
                }
                py::dict kwargs = a["kwargs"];
                if (kwargs.contains("store")) {
                    bridge::raise_type_error(
                        "__init__() got multiple values for keyword argument 'store'");
                }
                self.attr("model") = model;
                self.attr("metric_filter") = a["metric_filter"];
                py::object store = g["Store"]();
                self.attr("threshold_lookup") = a["threshold_lookup"];
                store.attr("dataset") = dataset;
                store.attr("bias_params") = bias_params;
                self.attr("refit") = a["refit"];
                self.attr("threshold_interval") =
                    py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
                self.attr("ignore_lower_threshold") = a["ignore_lower_threshold"];
                self.attr("ignore_upper_threshold") = a["ignore_upper_threshold"];
                store.attr("model") = model;
                kwargs["store"] = store;
                bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(), kwargs);
                self.attr("add_tag")(v.tag);
                py::object log = self.attr("log");
                if (!model.is_none() && bridge::truthy(model.attr("model_fitted"))) {
                    log.attr("warning")(bias::kFittedModelWarning);
                }
                py::object names = dataset.attr("feature_names");
                if (!bridge::truthy(names.attr("__contains__")(bias_params.attr("protected")))) {
                    log.attr("warning")(v.protected_removed);
                }
            }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the steps on the first run, unless steps were given: the "
                             "model fit (only with a model and no dataset predictions), the "
                             "metric calculation and the threshold test.")
                        .impl([g, &v, bias](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object store = self.attr("store");
                            py::object dataset = store.attr("dataset");
                            auto params =
                                bridge::unpack(dataset.attr("get_metric_calculation_params")(), 4);
                            py::dict calc("x"_a = params[0],
                                          "metric_filter"_a = self.attr("metric_filter"),
                                          "pred"_a = params[1], "label"_a = params[2]);
                            if (bias) {
                                calc["protected"] =
                                    dataset.attr("get_protected_metric_calculation_params")();
                            }
                            calc["exclude_features"] = params[3];
                            calc["bias_params"] = store.attr("bias_params");
                            py::list steps;
                            if (!self.attr("model").is_none() && params[1].is_none()) {
                                steps.append(g["FitModelStep"](dataset.attr("features_training"),
                                                               dataset.attr("target_training"),
                                                               "refit"_a = self.attr("refit")));
                            }
                            steps.append(bridge::call(g[v.step], py::tuple(), calc));
                            steps.append(g["TestMetricIssue"](
                                "threshold_interval"_a = self.attr("threshold_interval"),
                                "threshold_lookup"_a = self.attr("threshold_lookup"),
                                "ignore_lower_threshold"_a = self.attr("ignore_lower_threshold"),
                                "ignore_upper_threshold"_a = self.attr("ignore_upper_threshold"),
                                "metrics_list"_a = g[v.registry]));
                            self.attr("steps") = steps;
                        }))
            .method(Function("get_model_architecture", "self")
                        .doc("The model's estimator to be fitted, or None without a model.")
                        .impl([](py::object self) -> py::object {
                            py::object model = self.attr("model");
                            return model.is_none() ? py::none()
                                                   : py::object(model.attr("model_architecture"));
                        }))
            .method(Function("get_model_fit", "self")
                        .doc("The model's fitted estimator, or None without a model.")
                        .impl([](py::object self) -> py::object {
                            py::object model = self.attr("model");
                            return model.is_none() ? py::none()
                                                   : py::object(model.attr("model_fitted"));
                        }))
            .method(Function("get_model", "self")
                        .returns("Model")
                        .doc("The model under test (fitted in place by the run), or None.")
                        .impl([](py::object self) -> py::object { return self.attr("model"); }))
            .method(Function("get_issues_summary", "self")
                        .doc("The summary table of the issues found by the latest run (columns "
                             "issue, feature, metric, segment).")
                        .impl([](py::object self) -> py::object {
                            return self.attr("store").attr("issues_summary");
                        }))
            .build(m);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Accuracy and bias metric scan pipelines and their steps";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"BaseModel", "Model"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"ACCURACY_METRICS_REGISTRY"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.bias", {"BIAS_METRICS_REGISTRY"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.metrics", {"metric_diff"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.steps", {"FitModelStep"});

    define_step(m, kAccuracy);
    define_step(m, kBias);
    ClassDef("TestMetricIssue")
        .bases("Step")
        .doc("Step testing each computed metric against its threshold interval (bounds "
             "inclusive): one issue on the segment \"all\" per metric outside it, one aggregate "
             "per metric and tested side, and the issues summary in the store.")
        .method(Function("__init__", "self, threshold_interval: Tuple[float, float], "
                                     "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] "
                                     "= None, metrics_list: Optional[List[Callable]] = None, "
                                     "ignore_lower_threshold: bool = False, "
                                     "ignore_upper_threshold: bool = False")
                    .impl([](py::object self, py::object interval, py::object thresholds,
                             py::object metrics, py::object ignore_lower, py::object ignore_upper) {
                        metric_issue_test::store_settings(self, interval, thresholds, metrics,
                                                          ignore_lower, ignore_upper);
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([](py::object self, py::object log, py::object pipeline, py::dict) {
                        metric_issue_test::run(self, log, pipeline, true);
                    }))
        .build(m);
    define_pipeline(m, kAccuracy);
    define_pipeline(m, kBias);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_metric_issues_pipeline", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::pipelines::identify_metric_issues_pipeline
