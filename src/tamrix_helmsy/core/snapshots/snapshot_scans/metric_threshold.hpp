// The threshold test shared by the metric scans: one value per metric, compared with its
// (lower, upper) interval. Each scan class carries its own `test_metrics` and `update_issues`
// built on these functions, with its own default interval.
//
// Every value yields one test on each aggregate of its metric, and one issue when it leaves the
// interval on a side that is not ignored. An ignored side has no aggregate: its bound is widened
// to admit the value for the test only, never in the stored thresholds.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::metric_threshold {

namespace py = pybind11;
using namespace pybind11::literals;

// The names a metric threshold scan module refers to: logging, typing, the configuration
// decorator, its family's registry and record, the scan base and result, and the scan kinds.
inline void import_scan_names(bridge::Module &m, const std::string &family_module,
                              const std::string &registry, const std::string &record) {
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.config", {"use_config_section_for_missing_args"});
    bridge::import_names(m, family_module, {registry, record});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                         {"ScanResult"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
}

inline std::pair<py::object, py::object> pair_of(py::handle interval) {
    py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(interval));
    if (py::len(items) != 2) {
        bridge::raise_value_error("A threshold is a (lower, upper) pair, got " +
                                  bridge::repr(interval) + ".");
    }
    return {items[0], items[1]};
}

// Exactly `count` items of an iterable, or a value error naming what was expected.
inline py::tuple exactly(py::handle items, std::size_t count, const std::string &what) {
    py::tuple values = py::tuple(py::reinterpret_borrow<py::object>(items));
    if (py::len(values) != count) {
        bridge::raise_value_error(what + " must give exactly " + std::to_string(count) +
                                  " items, got " + std::to_string(py::len(values)) + ".");
    }
    return values;
}

// The data to measure and the predictions that a registered "predictions" handler makes with
// the snapshot's model, under a fresh prediction column label.
inline std::pair<py::object, py::object> handler_predictions(py::object handler, py::object model,
                                                             py::object data, py::object target,
                                                             py::object exclude) {
    py::str label = py::str("predictions_") + py::str(bridge::import_attr("uuid", "uuid4")());
    py::tuple made = exactly(handler(model, data, "prediction_label"_a = label,
                                     "target_label"_a = target, "exclude_labels"_a = exclude),
                             2, "The predictions handler");
    return {made[0], made[1]};
}

inline bool is_nan(py::handle value) {
    return py::bool_(bridge::import_attr("math", "isnan")(value));
}

// `update_issues`: dataset-wide, or for one feature when `feature` is given.
inline void update_issues(py::object metric_name_value, py::object ametric_function,
                          py::object min_max_threshold, py::dict issue_aggregate, py::list issues,
                          py::object feature = py::object()) {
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
    if (feature) {
        builder.attr("add_feature_name")(feature);
    }
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(aggregate.attr("threshold"));
    py::object issue = builder.attr("build")();
    aggregate.attr("add_issue_found")(issue);
    issues.append(issue);
}

// `test_metrics`; `owner` is the scan class whose `update_issues` is called. Dataset-wide, the
// calculated metrics map each metric's name to its value; per feature, they map each feature to
// such a mapping of result records, whose `value` is tested, and an aggregate covers a metric
// on every feature.
inline py::object test_metrics(py::object owner, py::object default_interval,
                               py::object metrics_list, py::object calulated_metrics,
                               py::object threshold_lookup, py::object ignore_thresholds,
                               bool per_feature = false) {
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

    auto test_value = [&](py::object name, py::object value, py::object feature) {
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
            if (!issue_aggregate.contains(below)) {
                issue_aggregate[below] = aggregate_cls(
                    "name"_a = below, "metric"_a = metrics_lookup[name], "threshold"_a = interval);
            }
        } else if (!is_nan(value)) {
            lower = min(value, interval_lower);
        }
        if (!ignore_upper) {
            if (!issue_aggregate.contains(above)) {
                issue_aggregate[above] = aggregate_cls(
                    "name"_a = above, "metric"_a = metrics_lookup[name], "threshold"_a = interval);
            }
        } else if (!is_nan(value)) {
            upper = max(value, interval_upper);
        }
        py::object function = metrics_lookup[name];
        if (feature) {
            owner.attr("update_issues")(py::make_tuple(name, value), function,
                                        py::make_tuple(lower, upper), issue_aggregate, feature,
                                        issues);
        } else {
            owner.attr("update_issues")(py::make_tuple(name, value), function,
                                        py::make_tuple(lower, upper), issue_aggregate, issues);
        }
    };
    auto items = [](py::handle mapping) {
        return py::reinterpret_borrow<py::dict>(bridge::builtin("dict")(mapping));
    };
    for (auto item : items(calulated_metrics)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        if (!per_feature) {
            test_value(key, py::reinterpret_borrow<py::object>(item.second), py::object());
            continue;
        }
        for (auto metric : items(item.second)) {
            test_value(py::reinterpret_borrow<py::object>(metric.first),
                       metric.second.attr("value"), key);
        }
    }
    py::list segments;
    segments.append(segment);
    return bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                               "ScanResult")(
        "segments"_a = segments, "issues"_a = issues,
        "aggregate_issues"_a = py::list(issue_aggregate.attr("values")()),
        "metrics"_a = per_feature ? py::dict() : calulated_metrics);
}

// The registered metrics a scan computes: all of them, or those named in `metric_filter`, in
// the registry's order.
inline py::list select_metrics(py::object registry, py::object metric_filter) {
    py::list selected;
    for (py::handle function : py::list(registry)) {
        if (metric_filter.is_none() || metric_filter.contains(function.attr("__name__"))) {
            selected.append(function);
        }
    }
    return selected;
}

// The last steps of a dataset-wide scan: the threshold test of `scan_cls`, the closing log line
// and the result with its issues cut to `limit` (aggregates are not cut).
inline py::object tested_result(py::object scan_cls, py::object log, py::list selected,
                                py::object metrics, py::object thresholds, py::object ignore_lower,
                                py::object ignore_upper, py::object limit) {
    py::object tested = scan_cls.attr("test_metrics")(
        "metrics_list"_a = selected, "calulated_metrics"_a = metrics,
        "threshold_lookup"_a = thresholds,
        "ignore_thresholds"_a = py::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    py::object issues = tested.attr("issues");
    py::object kept = issues[bridge::builtin("slice")(py::none(), limit)];
    return bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                               "ScanResult")("segments"_a = tested.attr("segments"),
                                             "issues"_a = kept,
                                             "aggregate_issues"_a = tested.attr("aggregate_issues"),
                                             "metrics"_a = tested.attr("metrics"));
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

// The metric arguments of a dataset-wide scan, checked before anything is computed.
inline void check_metric_arguments(py::object metric_filter, py::object thresholds,
                                   py::object registry) {
    if (py::isinstance<py::str>(metric_filter)) {
        bridge::raise(PyExc_TypeError,
                      "metric_filter must be a list of metric names, got the text " +
                          bridge::repr(metric_filter) + ".");
    }
    check_metric_names(metric_filter, registry, "metric_filter");
    check_thresholds(thresholds);
    check_metric_names(thresholds, registry, "thresholds");
}

// What a metric threshold scan class declares about itself beside `execute` and
// `calculate_metrics`.
struct ThresholdScan {
    const char *registry;    // the module attribute holding the metric family's registry
    const char *record;      // the family's result record, for annotations
    const char *description; // `get_description`
    bool ignore_lower;       // ignore flags reported by `get_scan_parameters`
    bool ignore_upper;
    py::tuple default_interval;
    // One value per feature and metric instead of one per metric.
    bool per_feature = false;
    const char *scan_type = "ACCURACY_METRICS"; // member of `SnapshotScanType`
    // What `get_scan_parameters` reports for every metric, when not `default_interval`.
    py::object reported_interval = py::object();
    // The entries `get_scan_parameters` lists after "metric_filter", when not the outcome labels.
    py::object parameter_tail = py::object();
};

// `get_scan_type`, `get_scan_name`, `get_description` and `get_scan_parameters` (which reads
// the registry at each call, so later registrations are listed).
inline void add_scan_identity(bridge::ClassDef &def, py::dict g, const ThresholdScan &scan) {
    using bridge::Function;
    const std::string scan_type = scan.scan_type;
    def.classmethod(
        Function("get_scan_type", "cls").returns("SnapshotScanType").impl([scan_type](py::object) {
            return py::object(
                bridge::import_attr("tamrix_helmsy.core.snapshots.types", "SnapshotScanType")
                    .attr(scan_type.c_str()));
        }));
    def.classmethod(Function("get_scan_name", "cls").returns("str").impl([](py::object cls) {
        return py::object(cls.attr("SCAN_NAME"));
    }));
    std::string description = scan.description;
    def.classmethod(
        Function("get_description", "cls").returns("str").impl([description](py::object) {
            return py::str(description);
        }));
    std::string registry = scan.registry;
    py::object reported =
        scan.reported_interval ? scan.reported_interval : py::object(scan.default_interval);
    py::dict tail = scan.parameter_tail
                        ? py::dict(scan.parameter_tail)
                        : py::dict("positive_outcome_label"_a = 1, "negative_outcome_label"_a = 0);
    const bool ignore_lower = scan.ignore_lower;
    const bool ignore_upper = scan.ignore_upper;
    def.classmethod(
        Function("get_scan_parameters", "cls")
            .returns("Dict[str, Any]")
            .impl([g, registry, reported, tail, ignore_lower, ignore_upper](py::object) {
                py::dict thresholds;
                py::list names;
                for (py::handle function : g[registry.c_str()]) {
                    py::object name = function.attr("__name__");
                    thresholds[name] = reported;
                    names.append(name);
                }
                py::dict parameters(
                    "thresholds"_a = thresholds, "ignore_lower_threshold"_a = ignore_lower,
                    "ignore_upper_threshold"_a = ignore_upper, "metric_filter"_a = names);
                for (auto item : tail) {
                    parameters[item.first] = item.second;
                }
                return parameters;
            }));
}

// The class's own `test_metrics` (with its default interval) and `update_issues`.
inline void add_threshold_test(bridge::ClassDef &def, std::shared_ptr<py::object> scan_cls,
                               const ThresholdScan &scan) {
    using bridge::Function;
    const std::string metric = std::string("Callable[..., ") + scan.record + "]";
    const std::string calculated = scan.per_feature
                                       ? std::string("Dict[str, Dict[str, ") + scan.record + "]]"
                                       : std::string("Dict[str, float]");
    py::tuple default_interval = scan.default_interval;
    const bool per_feature = scan.per_feature;
    def.staticmethod(
        Function("test_metrics",
                 "metrics_list: List[" + metric + "], calulated_metrics: " + calculated +
                     ", threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                     "ignore_thresholds: Tuple[bool, bool] = (False, False)")
            .returns("ScanResult")
            .doc("Test every calculated metric against its threshold interval (from "
                 "`threshold_lookup`, else the default); returns the segment 'all', one issue "
                 "per value outside its interval and one aggregate per metric.")
            .impl([scan_cls, default_interval, per_feature](py::object metrics_list,
                                                            py::object calculated,
                                                            py::object lookup, py::object ignore) {
                return test_metrics(*scan_cls, default_interval, metrics_list, calculated, lookup,
                                    ignore, per_feature);
            }));
    const std::string common = "metric_name_value: Tuple[str, float], ametric_function: " + metric +
                               ", min_max_threshold: Tuple[float, float], "
                               "issue_aggregate: Dict[str, Any], ";
    if (per_feature) {
        def.staticmethod(
            Function("update_issues", common + "feature: str, issues: List[Any]")
                .returns("None")
                .doc("Count the test of one feature's metric value in its aggregate and add an "
                     "issue to `issues` when the value is outside its interval; returns None.")
                .impl([](py::object name_value, py::object function, py::object min_max,
                         py::dict aggregates, py::object feature, py::list issues) {
                    update_issues(name_value, function, min_max, aggregates, issues, feature);
                }));
        return;
    }
    def.staticmethod(Function("update_issues", common + "issues: List[Any]")
                         .returns("None")
                         .doc("Count the test of one metric value in its aggregate and add an "
                              "issue to `issues` when the value is outside its interval; returns "
                              "None.")
                         .impl([](py::object name_value, py::object function, py::object min_max,
                                  py::dict aggregates, py::list issues) {
                             update_issues(name_value, function, min_max, aggregates, issues);
                         }));
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::metric_threshold
