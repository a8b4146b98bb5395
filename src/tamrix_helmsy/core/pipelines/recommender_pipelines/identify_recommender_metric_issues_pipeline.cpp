// tamrix_helmsy.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline:
// the recommender accuracy scan pipeline. Its metric step computes the recommender metrics on the
// dataset's recommendation and engagement scores; its test step turns values outside their
// threshold interval (bounds inclusive) into issues on the whole-data segment "all".
//
// A metric whose required inputs are not given (the train-test drift metrics without test-period
// frames, the diversity metrics without item metadata) is left out of a run, with one info line
// naming those left out; given its inputs through the pipeline's keywords, it runs.
#include <memory>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/recommender/memo_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_calculation_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_issue_test_internal.hpp"

namespace tamrix_helmsy::core::pipelines::recommender_pipelines::
    identify_recommender_metric_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

using metric_issue_test::kBothIgnored;
constexpr const char *kTag = "scan recommender accuracy metrics pipeline";

// Whether every parameter that `metric` requires (no default, after its data) has a value in
// `call`: a parameter absent from the call, or given None, cannot be computed with.
bool has_required_inputs(py::object metric, py::dict call) {
    py::object signature;
    try {
        signature = bridge::import_attr("inspect", "signature")(metric);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) {
            throw;
        }
        return true;
    }
    py::object parameter_class = bridge::import_attr("inspect", "Parameter");
    py::object empty = parameter_class.attr("empty");
    bool first = true;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        py::object kind = parameter.attr("kind");
        const bool named = kind.is(py::object(parameter_class.attr("POSITIONAL_OR_KEYWORD"))) ||
                           kind.is(py::object(parameter_class.attr("KEYWORD_ONLY")));
        if (!named) {
            continue;
        }
        const bool data = first;
        first = false;
        if (data || !py::object(parameter.attr("default")).is(empty)) {
            continue;
        }
        py::object name = parameter.attr("name");
        if (!call.contains(name) || call[name].is_none()) {
            return false;
        }
    }
    return true;
}

void calculate(py::dict g, py::object self, py::object log, py::object pipeline) {
    py::object chosen = metric_calculation::choose_metrics(self, g["RECOMMENDER_METRICS_REGISTRY"]);
    py::dict call;
    call["pred"] = self.attr("pred");
    call["label"] = self.attr("label");
    call["item_metadata"] = self.attr("item_metadata");
    call["relevance_threshold"] = self.attr("relevance_threshold");
    for (auto item : py::dict(self.attr("kwargs"))) {
        call[item.first] = item.second;
    }
    py::dict values;
    py::list left_out;
    // The metrics run on the same frames: the sorted joins they share are made once.
    tamrix_helmsy::core::metrics::recommender::metrics::SharedWork shared;
    for (py::handle metric : py::list(chosen)) {
        py::object fn = py::reinterpret_borrow<py::object>(metric);
        if (!has_required_inputs(fn, call)) {
            left_out.append(fn.attr("__name__"));
            continue;
        }
        py::object result = bridge::call(fn, py::tuple(), call);
        values[fn.attr("__name__")] = result.attr("value");
    }
    if (py::len(left_out) > 0) {
        log.attr("info")("Left out the metrics whose inputs were not given: " +
                         bridge::str(py::str(", ").attr("join")(left_out)));
    }
    metric_calculation::keep_values(log, pipeline, values,
                                    "Computed accuracy metrics for the recommender dataset");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender accuracy metric scan pipeline and its steps";
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_recommender_dataset",
                         {"AbstractRecommenderDataset"});
    bridge::import_names(
        m, "tamrix_helmsy.core.issues",
        {"DEFAULT_ISSUE_LIMIT", "IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.recommender",
                         {"RECOMMENDER_METRICS_REGISTRY"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");

    ClassDef("CalculateRecommenderAccuracyMetrics")
        .bases("Step")
        .doc("Step computing the recommender metrics of the registry (or those named in "
             "`metric_filter`) on the recommendation scores against the engagement scores; the "
             "values go to the store's `metrics`.")
        .method(
            Function("__init__", "self, pred=None, label=None, item_metadata=None, "
                                 "relevance_threshold: float = 4.0, "
                                 "metric_filter: Optional[List[str]] = None, **kwargs")
                .impl([](py::object self, py::object pred, py::object label, py::object metadata,
                         py::object threshold, py::object filter, py::dict kwargs) {
                    self.attr("pred") = pred;
                    self.attr("label") = label;
                    self.attr("item_metadata") = metadata;
                    self.attr("relevance_threshold") = threshold;
                    self.attr("metric_filter") = filter;
                    self.attr("kwargs") = kwargs;
                    if (pred.is_none()) {
                        bridge::raise_value_error(
                            "Input dataset needs to have recommendation predictions.");
                    }
                    if (label.is_none()) {
                        bridge::raise_value_error("Output labels/values need to be specified "
                                                  "in order to  calculate accuracy metrics.");
                    }
                }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object log, py::object pipeline, py::dict) {
                        calculate(g, self, log, pipeline);
                    }))
        .build(m);

    metric_issue_test::define_keyword_step(
        m,
        "Step testing each computed recommender metric against its threshold interval "
        "(bounds inclusive): one issue on the segment \"all\" per metric outside it, one "
        "aggregate per metric and tested side, and the issues summary in the store.",
        false, false);

    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("RecommenderAccuracyMetricsScanPipeline")
            .bases("Pipeline")
            .doc("Pipeline measuring how well a recommender's scores agree with the engagement "
                 "users showed: computes the recommender metrics, then tests them against "
                 "threshold intervals.")
            .attr("TYPE", py::str("recommender-accuracy-metrics-issue"))
            .method(Function("__init__", "self, dataset: AbstractRecommenderDataset, "
                                         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
                                         "metric_kwargs: Optional[Dict[str, Any]] = None, **kwargs")
                        .impl([g, cls](py::object self, py::object dataset, py::object limit,
                                       py::object metric_kwargs, py::dict kwargs) {
                            py::dict settings =
                                metric_kwargs.is_none() ? py::dict() : py::dict(metric_kwargs);
                            // An absent flag means false, as in the test step.
                            const bool lower = bridge::truthy(
                                settings.attr("get")("ignore_lower_threshold", false));
                            const bool upper = bridge::truthy(
                                settings.attr("get")("ignore_upper_threshold", false));
                            if (lower && upper) {
                                bridge::raise_value_error(kBothIgnored);
                            }
                            if (dataset.is_none()) {
                                bridge::raise_value_error(
                                    "A " + bridge::str(py::type::of(self).attr("__name__")) +
                                    " object needs a Dataset object to read data from.");
                            }
                            if (kwargs.contains("store")) {
                                bridge::raise_type_error("__init__() got multiple values for "
                                                         "keyword argument 'store'");
                            }
                            py::object store = g["Store"]();
                            self.attr("metric_kwargs") =
                                metric_kwargs.is_none() ? py::object(py::dict()) : metric_kwargs;
                            store.attr("dataset") = dataset;
                            kwargs["store"] = store;
                            kwargs["issue_storage_limit"] = limit;
                            bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(),
                                         kwargs);
                            self.attr("add_tag")(kTag);
                        }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the metric step and the threshold test step from the "
                             "dataset on the first run, unless steps were given.")
                        .impl([g](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object dataset = self.attr("store").attr("dataset");
                            py::dict settings(self.attr("metric_kwargs"));
                            py::dict metric_args;
                            metric_args["pred"] = dataset.attr("recommendation_scores");
                            metric_args["label"] = dataset.attr("engagement_scores");
                            metric_args["item_metadata"] = dataset.attr("item_metadata");
                            metric_args["item_col"] = dataset.attr("item_identifier");
                            metric_args["user_col"] = dataset.attr("user_identifier");
                            py::dict test_args;
                            test_args["metrics_list"] = g["RECOMMENDER_METRICS_REGISTRY"];
                            for (py::dict *args : {&metric_args, &test_args}) {
                                for (auto item : settings) {
                                    if (args->contains(item.first)) {
                                        bridge::raise_type_error(
                                            "got multiple values for keyword argument '" +
                                            bridge::str(item.first) + "'");
                                    }
                                    (*args)[item.first] = item.second;
                                }
                            }
                            py::list steps;
                            steps.append(bridge::call(g["CalculateRecommenderAccuracyMetrics"],
                                                      py::tuple(), metric_args));
                            steps.append(
                                bridge::call(g["TestMetricIssue"], py::tuple(), test_args));
                            self.attr("steps") = steps;
                        }))
            .method(Function("get_issues_summary", "self")
                        .doc("The summary table of the issues found by the latest run.")
                        .impl([](py::object self) -> py::object {
                            return self.attr("store").attr("issues_summary");
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.recommender_pipelines."
                                               "identify_recommender_metric_issues_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::core::pipelines::recommender_pipelines::identify_recommender_metric_issues_pipeline
  // identify_recommender_metric_issues_pipeline
