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
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"

namespace tamrix_helmsy::core::pipelines::recommender_pipelines::
    identify_recommender_metric_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kBothIgnored = "Both the upper and lower threshold cannot be ignored.";
constexpr const char *kTag = "scan recommender accuracy metrics pipeline";
constexpr const char *kNoIssue = "no issue";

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
    py::object registry = g["RECOMMENDER_METRICS_REGISTRY"];
    py::object filter = self.attr("metric_filter");
    py::list chosen;
    if (filter.is_none()) {
        self.attr("metrics") = registry;
    } else {
        for (py::handle metric : registry) {
            if (bridge::truthy(filter.attr("__contains__")(metric.attr("__name__")))) {
                chosen.append(metric);
            }
        }
        self.attr("metrics") = chosen;
    }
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
    for (py::handle metric : py::list(self.attr("metrics"))) {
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
    py::object store = pipeline.attr("store");
    store.attr("metrics") = values;
    log.attr("info")("Computed accuracy metrics for the recommender dataset " +
                     bridge::str(store.attr("metrics")));
}

void test(py::dict g, py::object self, py::object log, py::object pipeline) {
    py::list issues;
    py::object issue_builder = g["IssueBuilder"]();
    py::dict lookup;
    for (py::handle metric : self.attr("metrics_list")) {
        lookup[metric.attr("__name__")] = metric;
    }
    py::object store = pipeline.attr("store");
    add_store_segments(pipeline, store, g["SegmentBuilder"](), lookup);

    py::dict aggregates;
    const bool ignore_lower = bridge::truthy(self.attr("ignore_lower_threshold"));
    const bool ignore_upper = bridge::truthy(self.attr("ignore_upper_threshold"));
    py::object thresholds = self.attr("threshold_lookup");
    py::object isnan = bridge::numpy().attr("isnan");
    py::dict metrics = store.attr("metrics");
    for (auto entry : metrics) {
        py::object name = py::reinterpret_borrow<py::object>(entry.first);
        py::object value = py::reinterpret_borrow<py::object>(entry.second);
        py::object interval =
            (!thresholds.is_none() && bridge::truthy(thresholds.attr("__contains__")(name)))
                ? py::object(thresholds[name])
                : py::object(self.attr("threshold_interval"));
        auto bounds = bridge::unpack(interval, 2);
        py::object lower = bounds[0], upper = bounds[1];
        py::object low = lower, high = upper;
        py::str below(bridge::str(name) + "_below_threshold");
        py::str above(bridge::str(name) + "_above_threshold");
        py::list tested;
        if (!ignore_lower) {
            tested.append(below);
        }
        if (!ignore_upper) {
            tested.append(above);
        }
        log.attr("info")("Threshold issues " + bridge::str(tested));
        for (py::handle issue_name : tested) {
            aggregates[issue_name] = g["IssueAggregate"](
                "name"_a = issue_name, "metric"_a = lookup[name], "threshold"_a = interval);
        }
        const bool missing = bridge::truthy(isnan(value));
        if (ignore_lower) {
            py::object new_min = missing ? lower : bridge::builtin("min")(value, lower);
            low = new_min;
            high = upper;
        }
        if (ignore_upper) {
            py::object new_max = missing ? upper : bridge::builtin("max")(value, upper);
            low = lower;
            high = new_max;
        }
        log.attr("info")("Min threshold = " + bridge::str(low) +
                         ", Max threshold = " + bridge::str(high));
        auto test_aggregate = [&](py::str issue_name) {
            if (aggregates.contains(issue_name)) {
                aggregates[issue_name].attr("add_issue_tested")();
            }
        };
        py::str issue(kNoIssue);
        if (missing ||
            (bridge::compare(low, value, Py_LE) && bridge::compare(value, high, Py_LE))) {
            test_aggregate(below);
            test_aggregate(above);
        } else if (bridge::compare(low, value, Py_GT)) {
            issue = below;
            test_aggregate(above);
        } else {
            issue = above;
            test_aggregate(below);
        }
        if (bridge::str(issue) == kNoIssue) {
            continue;
        }
        py::dict row;
        row["issue"] = issue;
        row["feature"] = py::none();
        row["metric"] = name;
        py::list segment;
        segment.append(py::str("all"));
        row["segment"] = segment;
        issues.append(row);
        py::object aggregate = aggregates[issue];
        issue_builder.attr("reset")();
        issue_builder.attr("add_issue_name")(issue);
        issue_builder.attr("add_metric")(lookup[name], value);
        issue_builder.attr("add_segment")("all");
        issue_builder.attr("add_threshold")(aggregate.attr("threshold"));
        py::object built = issue_builder.attr("build")();
        pipeline.attr("add_issue")(built);
        aggregate.attr("add_issue_found")(built);
    }
    for (auto entry : aggregates) {
        pipeline.attr("add_aggregate_issue")(entry.second);
    }
    py::list columns;
    for (const char *column : {"issue", "feature", "metric", "segment"}) {
        columns.append(py::str(column));
    }
    py::object frame = bridge::pandas().attr("DataFrame");
    store.attr("issues_summary") =
        py::len(issues) > 0 ? frame(issues, "columns"_a = columns) : frame("columns"_a = columns);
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

    ClassDef("TestMetricIssue")
        .bases("Step")
        .doc("Step testing each computed recommender metric against its threshold interval "
             "(bounds inclusive): one issue on the segment \"all\" per metric outside it, one "
             "aggregate per metric and tested side, and the issues summary in the store.")
        .method(Function("__init__",
                         "self, threshold_interval: Tuple[float, float] = (0.5, 1.0), "
                         "metric_thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                         "metrics_list: List[Callable] = _default_metrics, "
                         "ignore_lower_threshold: bool = False, "
                         "ignore_upper_threshold: bool = False, **kwargs")
                    .scope("_default_metrics", py::list())
                    .impl([](py::object self, py::object interval, py::object thresholds,
                             py::object metrics, py::object ignore_lower, py::object ignore_upper,
                             py::dict) {
                        self.attr("threshold_interval") = interval;
                        self.attr("metrics_list") = metrics;
                        self.attr("threshold_lookup") =
                            bridge::truthy(thresholds) ? thresholds : py::dict();
                        self.attr("ignore_lower_threshold") = ignore_lower;
                        self.attr("ignore_upper_threshold") = ignore_upper;
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object log, py::object pipeline, py::dict) {
                        test(g, self, log, pipeline);
                    }))
        .build(m);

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
