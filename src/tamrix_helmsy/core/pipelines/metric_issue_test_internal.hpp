// The threshold test that the metric-scan pipelines (accuracy, bias, embeddings drift,
// recommender) run after their calculation step: each value of the store's `metrics` is tested
// against its interval (the per-metric table's, else the step's default), bounds inclusive; a
// switched-off side is moved out to the value so it never yields a finding. Findings become
// issues on the segment "all", every tested side an aggregate issue, and the findings a summary
// table in the store's `issues_summary`.
#pragma once

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"

namespace tamrix_helmsy::core::pipelines::metric_issue_test {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char *kBothIgnored = "Both the upper and lower threshold cannot be ignored.";

// The test step's `execute`: `self` carries `threshold_interval`, `threshold_lookup`,
// `metrics_list` and the two ignore flags. With `warn_nan`, each NaN value (never a finding) is
// named in one warning on `log`.
inline void run(py::object self, py::object log, py::object pipeline, bool warn_nan) {
    py::object issues_module = bridge::import_module("tamrix_helmsy.core.issues");
    py::list issues;
    py::object issue_builder = issues_module.attr("IssueBuilder")();
    py::dict lookup;
    for (py::handle metric : self.attr("metrics_list")) {
        lookup[metric.attr("__name__")] = metric;
    }
    py::object store = pipeline.attr("store");
    add_store_segments(pipeline, store, issues_module.attr("SegmentBuilder")(), lookup);

    py::object aggregate_class = issues_module.attr("IssueAggregate");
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
            aggregates[issue_name] = aggregate_class(
                "name"_a = issue_name, "metric"_a = lookup[name], "threshold"_a = interval);
        }
        const bool missing = bridge::truthy(isnan(value));
        if (missing && warn_nan) {
            log.attr("warning")("The metric " + bridge::str(name) +
                                " has no value (NaN): it is not tested against its thresholds.");
        }
        if (ignore_lower) {
            low = missing ? lower : bridge::builtin("min")(value, lower);
            high = upper;
        }
        if (ignore_upper) {
            high = missing ? upper : bridge::builtin("max")(value, upper);
            low = lower;
        }
        log.attr("info")("Min threshold = " + bridge::str(low) +
                         ", Max threshold = " + bridge::str(high));
        auto test_aggregate = [&](py::str issue_name) {
            if (aggregates.contains(issue_name)) {
                aggregates[issue_name].attr("add_issue_tested")();
            }
        };
        py::object issue = py::none();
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
        if (issue.is_none()) {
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

// The test step's fields, as its constructors set them: the per-metric table only when it is a
// non-empty mapping. Both sides switched off is refused: nothing could ever be tested.
inline void store_settings(py::object self, py::object interval, py::object table,
                           py::object metrics, py::object ignore_lower, py::object ignore_upper,
                           bool refuse_both = true) {
    if (refuse_both && bridge::truthy(ignore_lower) && bridge::truthy(ignore_upper)) {
        bridge::raise_value_error(kBothIgnored);
    }
    self.attr("threshold_interval") = interval;
    self.attr("metrics_list") = metrics;
    self.attr("threshold_lookup") = bridge::truthy(table) ? table : py::object(py::dict());
    self.attr("ignore_lower_threshold") = ignore_lower;
    self.attr("ignore_upper_threshold") = ignore_upper;
}

// The test step `TestMetricIssue` of a scan whose pipeline hands it its further keywords: the
// default interval (0.5, 1.0), the per-metric table as `metric_thresholds`, an empty metric list
// by default, further keywords ignored. `strict` refuses both sides switched off and warns of
// NaN values.
inline void define_keyword_step(bridge::Module &m, const std::string &doc, bool ignore_upper,
                                bool strict) {
    using bridge::Function;
    bridge::ClassDef("TestMetricIssue")
        .bases("Step")
        .doc(doc)
        .method(Function("__init__",
                         std::string("self, threshold_interval: Tuple[float, float] = (0.5, 1.0), "
                                     "metric_thresholds: Optional[Dict[str, Tuple[float, float]]] "
                                     "= None, metrics_list: List[Callable] = _default_metrics, "
                                     "ignore_lower_threshold: bool = False, "
                                     "ignore_upper_threshold: bool = ") +
                             (ignore_upper ? "True" : "False") + ", **kwargs")
                    .scope("_default_metrics", py::list())
                    .impl([strict](py::object self, py::object interval, py::object thresholds,
                                   py::object metrics, py::object ignore_lower,
                                   py::object ignore_upper, py::dict) {
                        store_settings(self, interval, thresholds, metrics, ignore_lower,
                                       ignore_upper, strict);
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([strict](py::object self, py::object log, py::object pipeline, py::dict) {
                        run(self, log, pipeline, strict);
                    }))
        .build(m);
}

} // namespace tamrix_helmsy::core::pipelines::metric_issue_test
