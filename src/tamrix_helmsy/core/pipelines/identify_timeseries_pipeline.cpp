// tamrix_helmsy.core.pipelines.identify_timeseries_pipeline: the time-series profile scan.
//
// The calculation step runs the registered time-series profiles on a dataset's series, its
// predictions and an optional comparison series, and keeps each profile's result mapping in the
// store under `metrics`. The test step compares chosen statistics of each result with a
// (lower, upper) pair from a per-profile threshold table; every statistic outside its pair
// becomes an issue, a count in the aggregate of its issue name and a row of the issues summary.
//
// A profile that needs a series the datasets do not have (predictions, a comparison series) is
// left out of the run rather than failing it, and a statistic that a profile could not compute
// (absent, or None) is left untested; both are logged.
#include <array>
#include <string>
#include <vector>

#include "bridge/keywords.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/metric_calculation_internal.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_timeseries_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoIssue = "no issue";
// The series inputs a profile cannot do without, besides `dataset`.
constexpr std::array<const char *, 3> kOptionalSeries = {"predictions", "comparison_dataset",
                                                         "comparison_dataset_predictions"};

// `explicit_args` with `extra` merged in; a name in both is the host's repeated-keyword error
// of a call to `callee`.
py::dict merged(py::dict explicit_args, py::dict extra, const std::string &callee) {
    return bridge::add_keywords(explicit_args.attr("copy")(), extra, callee);
}

py::tuple bounds(py::object lower, py::object upper) { return py::make_tuple(lower, upper); }

// The table used when a test step is given none: a new copy for each step.
py::dict default_thresholds() {
    py::object none = py::none();
    py::int_ zero(0);
    auto table = [](std::initializer_list<std::pair<const char *, py::tuple>> rows) {
        py::dict d;
        for (const auto &[name, pair] : rows) {
            d[name] = pair;
        }
        return d;
    };
    py::dict t;
    t["regularity_stl_decomposition_profile"] =
        table({{"seasonality_ratio", bounds(none, py::float_(0.1))}});
    t["regularity_acf_pacf_analysis_profile"] = table(
        {{"num_of_acf_peaks", bounds(none, zero)}, {"num_of_pacf_peaks", bounds(none, zero)}});
    t["regularity_stationarity_checks_profile"] =
        table({{"adf_pvalue", bounds(py::float_(0.05), none)},
               {"kpss_pvalue", bounds(none, py::float_(0.05))}});
    t["anomalies_value_consistency_profile"] = table({{"num_of_outliers", bounds(none, zero)}});
    t["anomalies_statistical_drift_profile"] =
        table({{"ks_pvalue", bounds(py::float_(0.05), none)},
               {"t_pvalue", bounds(py::float_(0.05), none)}});
    t["rca_residual_diagnostics_profile"] =
        table({{"shapiro_pvalue", bounds(py::float_(0.05), none)},
               {"ljungbox_pvalue", bounds(py::float_(0.05), none)},
               {"adf_pvalue", bounds(none, py::float_(0.0499999))},
               {"wMAPE", bounds(none, py::float_(20.0))}});
    t["rca_model_overfitting_check_profile"] =
        table({{"wMAPE_train", bounds(py::float_(20.0), none)},
               {"wMAPE_test", bounds(none, py::float_(20.0))}});
    t["rca_seasonality_strength_check_profile"] = table({{"stvr", bounds(none, py::float_(0.2))}});
    return t;
}

// The names of the series a profile requires (no default) that the run has none of; empty when
// a handler registered for the type of `data` serves the profile, as it may accept None.
std::vector<std::string> missing_series(py::dict g, py::object profile, py::dict series,
                                        py::object data) {
    std::vector<std::string> missing;
    py::object parameters = g["inspect"].attr("signature")(profile).attr("parameters");
    py::object empty = g["inspect"].attr("Parameter").attr("empty");
    for (const char *name : kOptionalSeries) {
        if (!parameters.contains(name) || !series[name].is_none()) {
            continue;
        }
        py::object fallback = parameters[name].attr("default");
        if (fallback.is(empty)) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        py::object handler =
            g["get_proxy_metric_handler"](profile.attr("__name__"), py::type::of(data));
        if (!handler.is_none()) {
            missing.clear();
        }
    }
    return missing;
}

void calculate(py::dict g, py::object self, py::object log, py::object pipeline) {
    py::object selected =
        metric_calculation::choose_metrics(self, g["TIMESERIES_METRICS_REGISTRY"]);

    py::object dataset = self.attr("dataset");
    py::object comparison = self.attr("comparison_dataset");
    py::dict extra = self.attr("kwargs");
    py::dict results;
    std::string left_out;
    for (py::handle profile : py::list(selected)) {
        py::object data = dataset.attr("data");
        py::dict args("dataset"_a = data, "predictions"_a = dataset.attr("predictions"));
        args["date_col"] = py::hasattr(dataset, "time_identifier")
                               ? py::object(dataset.attr("time_identifier"))
                               : py::object(py::none());
        args["comparison_dataset"] =
            comparison.is_none() ? py::object(py::none()) : py::object(comparison.attr("data"));
        args["comparison_dataset_predictions"] = comparison.is_none()
                                                     ? py::object(py::none())
                                                     : py::object(comparison.attr("predictions"));
        py::object fn = py::reinterpret_borrow<py::object>(profile);
        std::vector<std::string> missing = missing_series(g, fn, args, data);
        if (!missing.empty()) {
            std::string needs;
            for (const std::string &name : missing) {
                needs += (needs.empty() ? "" : ", ") + name;
            }
            left_out += (left_out.empty() ? "" : "; ") + bridge::str(fn.attr("__name__")) +
                        " (no " + needs + ")";
            continue;
        }
        py::dict call_args = merged(args, extra, bridge::str(fn.attr("__name__")));
        py::object record = bridge::call(fn, py::tuple(), call_args);
        results[fn.attr("__name__")] = record.attr("value");
    }
    if (!left_out.empty()) {
        log.attr("info")("Left out the profiles that need a series the datasets do not have: " +
                         left_out);
    }
    metric_calculation::keep_values(log, pipeline, results,
                                    "Computed drift metrics for the encodings dataset");
}

void test(py::dict g, py::object self, py::object log, py::object pipeline) {
    py::object issue_builder = g["IssueBuilder"]();
    py::dict metrics_lookup;
    for (py::handle fn : self.attr("metrics_list")) {
        metrics_lookup[fn.attr("__name__")] = fn;
    }
    py::object store = pipeline.attr("store");
    add_store_segments(pipeline, store, g["SegmentBuilder"](), metrics_lookup);

    py::dict aggregates;
    py::list rows;
    py::object lookup = self.attr("threshold_lookup");
    py::object computed = store.attr("metrics");
    for (auto item : py::dict(computed)) {
        py::object profile_name = py::reinterpret_borrow<py::object>(item.first);
        py::object result = py::reinterpret_borrow<py::object>(item.second);
        py::object statistics = lookup.attr("get")(profile_name, py::dict());
        for (auto stat_item : py::dict(statistics)) {
            py::object statistic = py::reinterpret_borrow<py::object>(stat_item.first);
            py::object pair = py::reinterpret_borrow<py::object>(stat_item.second);
            py::object lower = pair[py::int_(0)];
            py::object upper = pair[py::int_(1)];
            py::str below = py::str(statistic) + py::str("_below_threshold");
            py::str above = py::str(statistic) + py::str("_above_threshold");
            // A statistic under two profiles keeps one aggregate, which counts for both.
            for (const py::str &name : {below, above}) {
                if (!aggregates.contains(name)) {
                    aggregates[name] = g["IssueAggregate"](
                        "name"_a = name, "metric"_a = metrics_lookup[profile_name],
                        "threshold"_a = pair);
                }
            }
            py::object outcome = py::str(kNoIssue);
            if (!lower.is_none() || !upper.is_none()) {
                py::object value = result.attr("get")(statistic);
                if (value.is_none()) {
                    log.attr("warning")("Statistic '" + bridge::str(statistic) + "' of " +
                                        bridge::str(profile_name) +
                                        " was not computed; it is left untested.");
                    continue;
                }
                if (!lower.is_none() && bridge::compare(value, lower, Py_LT)) {
                    outcome = below;
                }
                if (!upper.is_none() && bridge::compare(value, upper, Py_GT)) {
                    outcome = above;
                }
            }
            // A finding counts its own test through add_issue_found.
            for (const py::str &name : {below, above}) {
                if (!outcome.equal(name)) {
                    aggregates[name].attr("add_issue_tested")();
                }
            }
            if (outcome.equal(py::str(kNoIssue))) {
                continue;
            }
            py::dict row;
            row["issue"] = outcome;
            row["feature"] = py::none();
            row["metric"] = statistic;
            py::list segment;
            segment.append("all");
            row["segment"] = segment;
            rows.append(row);
            issue_builder.attr("reset")();
            issue_builder.attr("add_issue_name")(outcome);
            issue_builder.attr("add_metric")(metrics_lookup[profile_name], result);
            issue_builder.attr("add_segment")("all");
            issue_builder.attr("add_threshold")(pair);
            py::object issue = issue_builder.attr("build")();
            pipeline.attr("add_issue")(issue);
            aggregates[outcome].attr("add_issue_found")(issue);
        }
    }
    for (auto item : aggregates) {
        pipeline.attr("add_aggregate_issue")(item.second);
    }
    py::object frame = g["pd"].attr("DataFrame");
    if (py::len(rows) > 0) {
        store.attr("issues_summary") = frame(rows);
    } else {
        store.attr("issues_summary") =
            frame("columns"_a = py::make_tuple("issue", "feature", "metric", "segment"));
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Time series profile scan pipeline and its steps";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "inspect");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_timeseries_dataset",
                         {"AbstractTimeseriesDataset"});
    bridge::import_names(
        m, "tamrix_helmsy.core.issues.issues",
        {"DEFAULT_ISSUE_LIMIT", "IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.timeseries.metrics",
                         {"TIMESERIES_METRICS_REGISTRY", "get_proxy_metric_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");

    ClassDef("CalculateTimeseriesMetrics")
        .bases("Step")
        .doc("Step computing the time-series profiles of a dataset, its predictions and an "
             "optional comparison dataset into the store's `metrics`.")
        .method(Function("__init__", "self, dataset: AbstractTimeseriesDataset, "
                                     "comparison_dataset: Optional[AbstractTimeseriesDataset], "
                                     "metric_filter: Optional[List[str]] = None, **kwargs")
                    .impl([](py::object self, py::object dataset, py::object comparison,
                             py::object filter, py::dict kwargs) {
                        self.attr("dataset") = dataset;
                        self.attr("comparison_dataset") = comparison;
                        self.attr("metric_filter") = filter;
                        self.attr("kwargs") = kwargs;
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object log, py::object pipeline, py::dict) {
                        calculate(g, self, log, pipeline);
                    }))
        .build(m);

    ClassDef("TestMetricIssue")
        .bases("Step")
        .doc("Step testing the time-series profiles' statistics against their (lower, upper) "
             "thresholds; findings become issues, aggregate issues and the issues summary.")
        .method(
            Function("__init__",
                     "self, threshold_lookup: Optional[Dict[str, Dict[str, Tuple[Optional["
                     "float], Optional[float]]]]] = None, metrics_list: List[Callable] = [], "
                     "**kwargs")
                .impl([](py::object self, py::object lookup, py::object metrics_list, py::dict) {
                    self.attr("metrics_list") = metrics_list;
                    self.attr("threshold_lookup") =
                        bridge::truthy(lookup) ? lookup : py::object(default_thresholds());
                }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object log, py::object pipeline, py::dict) {
                        test(g, self, log, pipeline);
                    }))
        .build(m);

    ClassDef("TimeseriesPipeline")
        .bases("Pipeline")
        .doc("The time-series profile scan: computes the registered profiles of a series and "
             "tests their statistics against thresholds.")
        .attr("TYPE", py::str("timeseries-metrics-issue"))
        .method(
            Function("__init__", "self, *, dataset: AbstractTimeseriesDataset, "
                                 "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
                                 "metric_filter: Optional[List[str]] = None, "
                                 "threshold_lookup: Optional[Dict[str, Dict[str, Tuple]]], "
                                 "comparison_dataset: Optional[AbstractTimeseriesDataset] = None, "
                                 "**kwargs")
                .impl([g](py::object self, py::object dataset, py::object limit, py::object filter,
                          py::object lookup, py::object comparison, py::dict kwargs) {
                    py::object store = g["Store"]();
                    self.attr("dataset") = dataset;
                    self.attr("comparison_dataset") = comparison;
                    self.attr("metric_filter") = filter;
                    self.attr("threshold_lookup") = lookup;
                    self.attr("kwargs") = kwargs;
                    py::dict base_args =
                        merged(py::dict("store"_a = store, "issue_storage_limit"_a = limit), kwargs,
                               "Pipeline.__init__");
                    py::tuple self_only = py::make_tuple(self);
                    bridge::call(g["Pipeline"].attr("__init__"), self_only, base_args);
                    self.attr("add_tag")("Timeseries pipeline.");
                }))
        .method(Function("init_steps", "self")
                    .returns("None")
                    .doc("Build the calculation step and the threshold test step, unless the "
                         "pipeline already has steps.")
                    .impl([g](py::object self) {
                        if (bridge::truthy(self.attr("steps"))) {
                            return;
                        }
                        py::dict kwargs = self.attr("kwargs");
                        py::dict calc_args("dataset"_a = self.attr("dataset"),
                                           "comparison_dataset"_a = self.attr("comparison_dataset"),
                                           "metric_filter"_a = self.attr("metric_filter"));
                        py::object calc =
                            bridge::call(g["CalculateTimeseriesMetrics"], py::tuple(),
                                         merged(calc_args, kwargs, "CalculateTimeseriesMetrics"));
                        py::dict test_args("metrics_list"_a = g["TIMESERIES_METRICS_REGISTRY"],
                                           "threshold_lookup"_a = self.attr("threshold_lookup"));
                        py::object tester =
                            bridge::call(g["TestMetricIssue"], py::tuple(),
                                         merged(test_args, kwargs, "TestMetricIssue"));
                        py::list steps;
                        steps.append(calc);
                        steps.append(tester);
                        self.attr("steps") = steps;
                    }))
        .method(
            Function("get_issues_summary", "self")
                .returns("pd.DataFrame")
                .doc("The issues summary table that the test step left in the store.")
                .impl([](py::object self) { return self.attr("store").attr("issues_summary"); }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_timeseries_pipeline", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::identify_timeseries_pipeline
