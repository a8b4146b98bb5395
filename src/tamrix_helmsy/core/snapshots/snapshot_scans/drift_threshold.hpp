// The threshold test shared by the drift scans (feature, target and concept drift): every
// measured value is compared with its measure's (lower, upper) interval, and a value outside it
// becomes an issue named after the side it left. The scans differ only in the prefix of their
// aggregate names and in how their measured values are laid out.
//
// Defaults follow the direction of each measure. The p-value of a test falls as the two samples
// part (kolmogorov_smirnov, and the distribution-change tests): its default interval is
// (0.05, 1.0) and only its lower side is tested, so drift is p < 0.05. A distance or divergence
// grows as they part: its default interval is (0.0, 0.2) and only its upper side is tested. A
// threshold the caller gives for a measure, and an ignore flag the caller sets (not None), rule
// over these defaults.
//
// An ignored side has no aggregate: its bound is widened to admit the value for the test only,
// never in the stored thresholds. A value that is missing (NaN, or None from a measure that had
// nothing to compare) counts as above the interval, unless the upper side is ignored: then it
// raises no issue and counts as tested on the lower side.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/keywords.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/metric_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_threshold {

namespace py = pybind11;
using namespace pybind11::literals;

// Whether the measure named `name` is the p-value of a test: drift shows on its lower side.
inline bool is_p_value(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        return false;
    }
    const std::string text = bridge::str(name);
    return text == "kolmogorov_smirnov" || text == "anderson_darling";
}

// The default interval of the measure named `name`.
inline py::tuple default_interval(py::handle name) {
    return is_p_value(name) ? py::make_tuple(0.05, 1.0) : py::make_tuple(0.0, 0.2);
}

// The scan parameters of a drift scan over `measures` (the registered measure functions): each
// measure's default interval under "thresholds", neither side ignored for every measure (each is
// tested on its own side), and the measures' names under `names_key`.
inline py::dict measure_scan_parameters(py::object measures, const char *names_key) {
    py::dict thresholds;
    py::list names;
    for (py::handle measure : py::list(measures)) {
        py::object name = measure.attr("__name__");
        thresholds[name] = default_interval(name);
        names.append(name);
    }
    py::dict out;
    out["thresholds"] = thresholds;
    out["ignore_lower_threshold"] = py::none();
    out["ignore_upper_threshold"] = py::none();
    out[names_key] = names;
    return out;
}

// The ignore flags in force for the measure named `name`: each flag the caller set (not None)
// as given, a flag left None by the measure's direction (a p-value ignores its upper side, a
// distance its lower side).
inline std::pair<bool, bool> flags_for(py::handle name, py::handle ignore_lower,
                                       py::handle ignore_upper) {
    const bool p_value = is_p_value(name);
    return {ignore_lower.is_none() ? !p_value : bridge::truthy(ignore_lower),
            ignore_upper.is_none() ? p_value : bridge::truthy(ignore_upper)};
}

// None, or a real number that is NaN.
inline bool is_missing(py::handle value) {
    if (value.is_none()) {
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    }
    return py::isinstance(value, bridge::import_attr("numbers", "Real")) &&
           metric_threshold::is_nan(value);
}

// The measure's own interval from `lookup`, else `fallback` (a pipeline's interval for every
// measure; a None bound in it takes the measure's default bound), else the measure's default
// interval.
inline py::object interval_of(py::object name, py::object lookup,
                              py::object fallback = py::none()) {
    if (!lookup.is_none() && lookup.contains(name)) {
        return lookup[name];
    }
    if (fallback.is_none()) {
        return default_interval(name);
    }
    auto [lower, upper] = metric_threshold::pair_of(fallback);
    if (!lower.is_none() && !upper.is_none()) {
        return fallback;
    }
    py::tuple own = default_interval(name);
    return py::make_tuple(lower.is_none() ? py::object(own[0]) : lower,
                          upper.is_none() ? py::object(own[1]) : upper);
}

// The pair of ignore flags as given (each True, False or None).
inline std::pair<py::object, py::object> flags(py::object ignore_thresholds) {
    auto [lower, upper] = metric_threshold::pair_of(ignore_thresholds);
    return {lower, upper};
}

// The effective (lower, upper) bounds of `value` in `interval`: an ignored side is widened to
// admit the value. A measure's None is compared as NaN: it widens a bound to NaN, like a NaN.
inline std::pair<py::object, py::object> bounds_for(py::object value, py::object interval,
                                                    bool ignore_lower, bool ignore_upper) {
    auto [lower, upper] = metric_threshold::pair_of(interval);
    py::object compared = value.is_none() ? py::object(py::float_(std::nan(""))) : value;
    py::object min_threshold = lower;
    py::object max_threshold = upper;
    if (ignore_lower) {
        min_threshold = lower < compared ? lower : compared;
    }
    if (ignore_upper) {
        max_threshold = upper > compared ? upper : compared;
    }
    return {min_threshold, max_threshold};
}

// calculate_threshold_from_value: (effective lower bound, effective upper bound, interval).
inline py::tuple threshold_from_value(py::object value, py::object name, py::object lookup,
                                      py::object ignore_thresholds) {
    py::object interval = interval_of(name, lookup);
    auto [lower_flag, upper_flag] = flags(ignore_thresholds);
    auto [ignore_lower, ignore_upper] = flags_for(name, lower_flag, upper_flag);
    auto [min_threshold, max_threshold] = bounds_for(value, interval, ignore_lower, ignore_upper);
    return py::make_tuple(min_threshold, max_threshold, interval);
}

inline std::string key(const std::string &prefix, const std::string &measure, bool below) {
    return prefix + "_(" + measure + (below ? ")_below_threshold" : ")_above_threshold");
}

// One aggregate issue per measure (by name, the later of two equal names in the earlier one's
// place) and tested side, keyed by prefix, measure and side; named after the side alone. The
// flags are the caller's (True, False or None), resolved per measure.
inline py::dict aggregates_for(py::object drift_measures, py::object lookup, py::object fallback,
                               py::handle lower_flag, py::handle upper_flag,
                               const std::string &prefix) {
    py::object aggregate_cls = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate");
    py::dict out;
    for (py::handle measure : drift_measures) {
        py::object name = measure.attr("__name__");
        auto [ignore_lower, ignore_upper] = flags_for(name, lower_flag, upper_flag);
        py::object interval = interval_of(name, lookup, fallback);
        const std::string measure_name = bridge::str(name);
        if (!ignore_lower) {
            out[py::str(key(prefix, measure_name, true))] =
                aggregate_cls("name"_a = prefix + "_below_threshold", "threshold"_a = interval,
                              "measure"_a = measure);
        }
        if (!ignore_upper) {
            out[py::str(key(prefix, measure_name, false))] =
                aggregate_cls("name"_a = prefix + "_above_threshold", "threshold"_a = interval,
                              "measure"_a = measure);
        }
    }
    return out;
}

// create_issue_aggregate_dict.
inline py::dict aggregate_dict(py::object drift_measures, py::object lookup,
                               py::object ignore_thresholds, py::object prefix) {
    auto [lower_flag, upper_flag] = flags(ignore_thresholds);
    return aggregates_for(drift_measures, lookup, py::none(), lower_flag, upper_flag,
                          bridge::str(prefix));
}

// Measure name -> measure, in order; a later measure of an earlier name takes its place.
inline py::dict measures_by_name(py::object drift_measures) {
    py::dict measures;
    for (py::handle measure : drift_measures) {
        measures[measure.attr("__name__")] = measure;
    }
    return measures;
}

// One measured value: the feature it belongs to, the measure's name and the value.
struct Measured {
    py::object feature;
    py::object measure;
    py::object value;
};

// The measured values of a feature -> measure name -> value mapping, in order; with `records`
// the values are DriftMeasure records and their `value` is taken.
inline std::vector<Measured> feature_values(py::object calculated, bool records) {
    std::vector<Measured> out;
    for (auto feature : py::reinterpret_borrow<py::dict>(calculated)) {
        for (auto item : py::reinterpret_borrow<py::dict>(feature.second)) {
            py::object value = py::reinterpret_borrow<py::object>(item.second);
            out.push_back({py::reinterpret_borrow<py::object>(feature.first),
                           py::reinterpret_borrow<py::object>(item.first),
                           records ? py::object(value.attr("value")) : value});
        }
    }
    return out;
}

// The test of every measured value, in order, against its measure's interval (from `lookup`,
// else `fallback`): a value within counts as tested in both aggregates of its measure, a value
// outside becomes an issue named after the side it left and counts in both. `seen` is told of
// every value and its interval before it is tested, `found` of every issue as it is made.
// Returns the issues.
inline py::list test_values(py::dict measures, py::dict aggregates,
                            const std::vector<Measured> &measured, py::object lookup,
                            py::object fallback, py::handle lower_flag, py::handle upper_flag,
                            const std::string &prefix,
                            const std::function<void(const Measured &, py::object)> &seen = {},
                            const std::function<void(py::object)> &found = {}) {
    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "IssueBuilder")();
    py::list issues;
    for (const Measured &entry : measured) {
        if (!measures.contains(entry.measure)) {
            bridge::raise_value_error("The measured value " + bridge::repr(entry.measure) +
                                      " names no drift measure among those tested.");
        }
        const std::string name = bridge::str(entry.measure);
        py::str below(key(prefix, name, true));
        py::str above(key(prefix, name, false));
        py::object interval = interval_of(entry.measure, lookup, fallback);
        auto [ignore_lower, ignore_upper] = flags_for(entry.measure, lower_flag, upper_flag);
        if (seen) {
            seen(entry, interval);
        }
        auto [min_threshold, max_threshold] =
            bounds_for(entry.value, interval, ignore_lower, ignore_upper);
        bool found_below = false;
        if (is_missing(entry.value)) {
            if (ignore_upper) {
                if (aggregates.contains(below)) {
                    aggregates[below].attr("add_issue_tested")();
                }
                continue;
            }
        } else if (min_threshold <= entry.value && entry.value <= max_threshold) {
            for (const py::str &side : {below, above}) {
                if (aggregates.contains(side)) {
                    aggregates[side].attr("add_issue_tested")();
                }
            }
            continue;
        } else {
            found_below = min_threshold > entry.value;
        }
        py::str side = found_below ? below : above;
        py::str opposite = found_below ? above : below;
        if (aggregates.contains(opposite)) {
            aggregates[opposite].attr("add_issue_tested")();
        }
        py::object aggregate = aggregates[side];
        builder.attr("reset")();
        builder.attr("add_issue_name")(aggregate.attr("name"));
        builder.attr("add_feature_name")(entry.feature);
        builder.attr("add_measure")(measures[entry.measure], entry.value);
        builder.attr("add_segment")("all");
        builder.attr("add_threshold")(interval);
        py::object issue = builder.attr("build")();
        aggregate.attr("add_issue_found")(issue);
        issues.append(issue);
        if (found) {
            found(issue);
        }
    }
    return issues;
}

// The test over every measured value, in order; returns the ScanResult of the one segment "all",
// the issues (uncut), the aggregates and no metrics.
inline py::object test(py::object drift_measures, const std::vector<Measured> &measured,
                       py::object lookup, py::object ignore_thresholds, const std::string &prefix) {
    py::object issues_module = bridge::import_module("tamrix_helmsy.core.issues");
    py::dict measures = measures_by_name(drift_measures);
    py::object segment_builder = issues_module.attr("SegmentBuilder")();
    segment_builder.attr("reset")();
    segment_builder.attr("add_name")("all");
    segment_builder.attr("add_tag")(py::set(measures.attr("keys")()));
    segment_builder.attr("add_business_rule")("all");
    segment_builder.attr("add_mask")(py::list());
    py::object segment = segment_builder.attr("build")();

    auto [lower_flag, upper_flag] = flags(ignore_thresholds);
    py::dict aggregates =
        aggregates_for(drift_measures, lookup, py::none(), lower_flag, upper_flag, prefix);
    py::list issues = test_values(measures, aggregates, measured, lookup, py::none(), lower_flag,
                                  upper_flag, prefix);
    py::list segments;
    segments.append(segment);
    return bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                               "ScanResult")(
        "segments"_a = segments, "issues"_a = issues,
        "aggregate_issues"_a = py::list(aggregates.attr("values")()), "metrics"_a = py::dict());
}

// The first `limit` issues of a test result, everything else unchanged.
inline py::object cut(py::object result, py::object limit) {
    py::object kept = result.attr("issues")[bridge::builtin("slice")(py::none(), limit)];
    return bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                               "ScanResult")("segments"_a = result.attr("segments"),
                                             "issues"_a = kept,
                                             "aggregate_issues"_a = result.attr("aggregate_issues"),
                                             "metrics"_a = result.attr("metrics"));
}

// The module's own calculate_threshold_from_value and create_issue_aggregate_dict, the latter
// with `prefix` as its default prefix.
inline void def_threshold_functions(bridge::Module &m, const std::string &prefix) {
    using bridge::Function;
    bridge::def(
        m, Function("calculate_threshold_from_value",
                    "ameasure_value: float, ameasure_name: str, "
                    "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                    "ignore_thresholds: Tuple[Optional[bool], Optional[bool]] = (False, False)")
               .returns("Tuple[float, float, Tuple[float, float]]")
               .doc("The effective (lower, upper) bounds of one measured value, with "
                    "ignored sides widened to admit it, and its measure's interval. A "
                    "flag left None follows the measure: a p-value is tested on its "
                    "lower side, a distance on its upper side.")
               .impl(&threshold_from_value));
    bridge::def(m, Function("create_issue_aggregate_dict",
                            "drift_measures: List[Callable[..., DriftMeasure]], "
                            "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                            "ignore_thresholds: Tuple[Optional[bool], Optional[bool]] = "
                            "(False, False), prefix: str = '" +
                                prefix + "'")
                       .returns("Dict[str, IssueAggregate]")
                       .doc("One aggregate issue per measure and tested side, keyed by prefix, "
                            "measure and side.")
                       .impl(&aggregate_dict));
}

// fn(**fixed, **extra), where a further keyword that repeats a fixed one is refused as the host
// refuses a doubled keyword.
inline py::object call_with_extras(py::object fn, const std::string &name, py::dict fixed,
                                   py::dict extra) {
    return bridge::call(fn, py::tuple(), bridge::add_keywords(fixed, extra, name));
}

// The registered measures whose names are among `names` (all of them for None), in registry
// order.
inline py::list select(py::object registry, py::object names) {
    py::list selected;
    for (py::handle measure : py::list(registry)) {
        if (names.is_none() || names.contains(measure.attr("__name__"))) {
            selected.append(measure);
        }
    }
    return selected;
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_threshold
