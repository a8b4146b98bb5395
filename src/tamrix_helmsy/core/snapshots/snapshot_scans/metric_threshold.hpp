// The threshold test shared by the metric scans: one value per metric, compared with its
// (lower, upper) interval. Each scan class carries its own `test_metrics` and `update_issues`
// built on these functions, with its own default interval.
//
// Every value yields one test on each aggregate of its metric, and one issue when it leaves the
// interval on a side that is not ignored. An ignored side has no aggregate: its bound is widened
// to admit the value for the test only, never in the stored thresholds.
#pragma once

#include <cmath>
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::metric_threshold {

namespace py = pybind11;
using namespace pybind11::literals;

inline std::pair<py::object, py::object> pair_of(py::handle interval) {
    py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(interval));
    if (py::len(items) != 2) {
        bridge::raise_value_error("A threshold is a (lower, upper) pair, got " +
                                  bridge::repr(interval) + ".");
    }
    return {items[0], items[1]};
}

inline bool is_nan(py::handle value) {
    return py::bool_(bridge::import_attr("math", "isnan")(value));
}

// The dataset-wide `update_issues`.
inline void update_issues(py::object metric_name_value, py::object ametric_function,
                          py::object min_max_threshold, py::dict issue_aggregate, py::list issues) {
    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "IssueBuilder")();
    auto [name, value] = pair_of(metric_name_value);
    py::str below = py::str(name) + py::str("_below_threshold");
    py::str above = py::str(name) + py::str("_above_threshold");
    auto [lower, upper] = pair_of(min_max_threshold);
    if (is_nan(value) || (lower <= value && value <= upper)) {
        for (const py::str &key : {below, above}) {
            if (issue_aggregate.contains(key)) {
                issue_aggregate[key].attr("add_issue_tested")();
            }
        }
        return;
    }
    const bool is_below = py::bool_(lower > value);
    py::str issue_name = is_below ? below : above;
    py::str other = is_below ? above : below;
    if (issue_aggregate.contains(other)) {
        issue_aggregate[other].attr("add_issue_tested")();
    }
    py::object aggregate = issue_aggregate[issue_name];
    builder.attr("reset")();
    builder.attr("add_issue_name")(issue_name);
    builder.attr("add_metric")(ametric_function, value);
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(aggregate.attr("threshold"));
    py::object issue = builder.attr("build")();
    aggregate.attr("add_issue_found")(issue);
    issues.append(issue);
}

// The dataset-wide `test_metrics`; `owner` is the scan class whose `update_issues` is called.
inline py::object test_metrics(py::object owner, py::object default_interval,
                               py::object metrics_list, py::object calulated_metrics,
                               py::object threshold_lookup, py::object ignore_thresholds) {
    py::dict issue_aggregate;
    py::list issues;
    py::dict metrics_lookup;
    for (py::handle function : metrics_list) {
        metrics_lookup[function.attr("__name__")] = function;
    }
    py::object segment_builder =
        bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
    segment_builder.attr("reset")();
    segment_builder.attr("add_name")("all");
    segment_builder.attr("add_tag")(py::set(metrics_lookup.attr("keys")()));
    segment_builder.attr("add_business_rule")("all");
    segment_builder.attr("add_mask")(py::list());
    py::object segment = segment_builder.attr("build")();

    auto [ignore_lower_flag, ignore_upper_flag] = pair_of(ignore_thresholds);
    const bool ignore_lower = bridge::truthy(ignore_lower_flag);
    const bool ignore_upper = bridge::truthy(ignore_upper_flag);
    py::object aggregate_cls = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate");
    py::object min = bridge::builtin("min");
    py::object max = bridge::builtin("max");

    for (auto item : py::reinterpret_borrow<py::dict>(bridge::builtin("dict")(calulated_metrics))) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        py::object interval = default_interval;
        if (!threshold_lookup.is_none() && threshold_lookup.contains(name)) {
            interval = threshold_lookup[name];
        }
        auto [interval_lower, interval_upper] = pair_of(interval);
        py::object lower = interval_lower;
        py::object upper = interval_upper;
        py::str below = py::str(name) + py::str("_below_threshold");
        py::str above = py::str(name) + py::str("_above_threshold");
        if (!ignore_lower) {
            issue_aggregate[below] = aggregate_cls(
                "name"_a = below, "metric"_a = metrics_lookup[name], "threshold"_a = interval);
        } else if (!is_nan(value)) {
            lower = min(value, interval_lower);
        }
        if (!ignore_upper) {
            issue_aggregate[above] = aggregate_cls(
                "name"_a = above, "metric"_a = metrics_lookup[name], "threshold"_a = interval);
        } else if (!is_nan(value)) {
            upper = max(value, interval_upper);
        }
        owner.attr("update_issues")(py::make_tuple(name, value), metrics_lookup[name],
                                    py::make_tuple(lower, upper), issue_aggregate, issues);
    }
    py::list segments;
    segments.append(segment);
    return bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                               "ScanResult")("segments"_a = segments, "issues"_a = issues,
                                             "aggregate_issues"_a =
                                                 py::list(issue_aggregate.attr("values")()),
                                             "metrics"_a = calulated_metrics);
}

// A thresholds argument of the wrong shape would only fail deep inside the test, after every
// metric was computed, with a message about unpacking; check it up front and name the culprit.
inline void check_thresholds(py::object thresholds) {
    if (thresholds.is_none()) {
        return;
    }
    if (!py::isinstance(thresholds, bridge::import_attr("collections.abc", "Mapping"))) {
        bridge::raise(PyExc_TypeError,
                      "thresholds must be a mapping from metric name to a (lower, upper) pair "
                      "of numbers, got " +
                          bridge::str(py::type::of(thresholds).attr("__name__")) + " " +
                          bridge::repr(thresholds) + ".");
    }
    py::object real = bridge::import_attr("numbers", "Real");
    auto is_number = [&](py::handle x) {
        return !PyBool_Check(x.ptr()) && py::isinstance(x, real);
    };
    for (auto item : py::reinterpret_borrow<py::dict>(bridge::builtin("dict")(thresholds))) {
        py::handle interval = item.second;
        const bool is_pair =
            (py::isinstance<py::tuple>(interval) || py::isinstance<py::list>(interval)) &&
            py::len(interval) == 2;
        if (!is_pair || !is_number(interval[py::int_(0)]) || !is_number(interval[py::int_(1)])) {
            bridge::raise(PyExc_TypeError, "The threshold of metric " + bridge::repr(item.first) +
                                               " must be a (lower, upper) pair of numbers, got " +
                                               bridge::repr(interval) + ".");
        }
        // A NaN bound admits no value and flags none on its own side: the test would look for
        // an aggregate that an ignored side does not have. An inverted pair admits nothing.
        const double lower = py::float_(interval[py::int_(0)]).cast<double>();
        const double upper = py::float_(interval[py::int_(1)]).cast<double>();
        if (std::isnan(lower) || std::isnan(upper)) {
            bridge::raise_value_error("The threshold of metric " + bridge::repr(item.first) +
                                      " must be a (lower, upper) pair of numbers that are not "
                                      "NaN, got " +
                                      bridge::repr(interval) + ".");
        }
        if (lower > upper) {
            bridge::raise_value_error("The threshold of metric " + bridge::repr(item.first) +
                                      " must not have its lower bound above its upper bound, got " +
                                      bridge::repr(interval) + ".");
        }
    }
}

// Metric names the caller gave (in a filter or as threshold keys) must name registered metrics:
// a misspelt name would otherwise leave that metric silently untested.
inline void check_metric_names(py::object names, py::object registry, const std::string &what) {
    if (names.is_none()) {
        return;
    }
    py::list known;
    for (py::handle function : registry) {
        known.append(function.attr("__name__"));
    }
    py::list unknown;
    for (py::handle name : names) {
        if (!known.contains(name)) {
            unknown.append(name);
        }
    }
    if (py::len(unknown) > 0) {
        bridge::raise_value_error(
            "Unknown metric name(s) in " + what + ": " +
            bridge::str(py::str(", ").attr("join")(
                bridge::builtin("map")(bridge::builtin("repr"), unknown))) +
            ". Known metrics: " + bridge::str(py::str(", ").attr("join")(known)) + ".");
    }
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::metric_threshold
