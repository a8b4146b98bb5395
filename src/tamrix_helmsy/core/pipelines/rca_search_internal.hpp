// What the root-cause segment searches (metric, feature drift, target drift and concept drift)
// share: the threshold sides they search, the interval in force for a metric or measure, the
// derived minimum segment size, the store their pipelines choose, the labels of the segments
// found in one run, and the growing and recording of one tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/columns_internal.hpp"
#include "bridge/keywords.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_threshold.hpp"

namespace tamrix_helmsy::core::pipelines::rca_search {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char *kBothIgnored = "Both thresholds cannot be ignored.";

// The names every root-cause pipeline module gives its annotations and bases.
inline void import_pipeline_names(bridge::Module &m) {
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing",
                         {"Callable", "Dict", "List", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.measures", {"DriftMeasure"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
}

// One side of a threshold interval: the tree's `maximize`, the bound it is tested against, the
// suffix of its issue names and its word in the log.
struct Side {
    bool maximize;
    int bound;
    const char *suffix;
    const char *word;
};

inline constexpr Side kLower{false, 0, "below_threshold", "below"};
inline constexpr Side kUpper{true, 1, "above_threshold", "above"};

// The sides to search, the lower one first.
inline std::vector<Side> sides(py::handle ignore_lower, py::handle ignore_upper) {
    std::vector<Side> searched;
    if (!bridge::truthy(ignore_lower)) {
        searched.push_back(kLower);
    }
    if (!bridge::truthy(ignore_upper)) {
        searched.push_back(kUpper);
    }
    return searched;
}

// The sides to search for the drift measure named `name`: a flag the caller set rules, a flag
// left None follows the measure's direction (a p-value's lower side, a distance's upper side).
inline std::vector<Side> measure_sides(py::handle name, py::handle ignore_lower,
                                       py::handle ignore_upper) {
    auto [lower, upper] =
        snapshots::snapshot_scans::drift_threshold::flags_for(name, ignore_lower, ignore_upper);
    return sides(py::bool_(lower), py::bool_(upper));
}

// A step refuses to search no side at all.
inline void refuse_both_ignored(py::handle ignore_upper, py::handle ignore_lower) {
    if (bridge::truthy(ignore_upper) && bridge::truthy(ignore_lower)) {
        bridge::raise_value_error(kBothIgnored);
    }
}

// "A <class> object needs base and comparison dataset object to read data from."
inline void refuse_missing_pair(py::handle self, py::handle base, py::handle comparison) {
    if (base.is_none() || comparison.is_none()) {
        bridge::raise_value_error(
            "A " + bridge::str(py::type::of(self).attr("__name__")) +
            " object needs base and comparison dataset object to read data from.");
    }
}

// The settings of a drift or concept-drift step, in the order the step keeps them; `features`
// only where the step takes it.
inline void keep_drift_settings(bridge::NamedArgs a, bool with_features) {
    py::object self = a["self"];
    py::object base = a["base_dataset"];
    py::object comparison = a["comparison_dataset"];
    refuse_missing_pair(self, base, comparison);
    refuse_both_ignored(a["ignore_upper"], a["ignore_lower"]);
    self.attr("base_dataset") = base;
    self.attr("comparison_dataset") = comparison;
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    self.attr("group_threshold") = a["min_segment_size"];
    self.attr("max_tree_depth") = a["max_tree_depth"];
    self.attr("threshold_lookup") = a["threshold_lookup"];
    self.attr("ignore_lower") = a["ignore_lower"];
    self.attr("ignore_upper") = a["ignore_upper"];
    self.attr("encoders") = a["encoders"];
    self.attr("measures_list") = a["drift_measures_list"];
    self.attr("find_most_granular") = a["find_most_granular"];
    self.attr("kwargs") = a["kwargs"];
    if (with_features) {
        py::object features = a["features"];
        self.attr("features") =
            features.is_none() ? py::object(base.attr("feature_names")) : features;
    }
}

// The settings a drift or concept-drift root-cause pipeline hands its step, from the pipeline's
// constructor arguments: the step's parameters by the pipeline's names, `size` as the minimum
// segment size, and `features` where the step takes it.
inline py::dict drift_step_settings(const bridge::NamedArgs &a, py::object size,
                                    bool with_features) {
    py::dict settings(
        "base_dataset"_a = a["base_dataset"], "comparison_dataset"_a = a["comparison_dataset"],
        "min_segment_size"_a = size, "threshold_lower"_a = a["threshold_lower"],
        "threshold_upper"_a = a["threshold_upper"], "threshold_lookup"_a = a["threshold_lookup"],
        "ignore_upper"_a = a["ignore_upper_threshold"],
        "ignore_lower"_a = a["ignore_lower_threshold"], "encoders"_a = a["encoders"],
        "drift_measures_list"_a = a["drift_measures"]);
    if (with_features) {
        settings["features"] = a["features"];
    }
    settings["find_most_granular"] = a["find_most_granular"];
    return settings;
}

// The lookup's interval of `name` when it has one, else `fallback`.
inline py::object interval_in_force(py::object lookup, py::handle name, py::object fallback) {
    if (!lookup.is_none() && bridge::truthy(lookup.attr("__contains__")(name))) {
        return lookup[name];
    }
    return fallback;
}

// The interval of the drift measure named `name`: the lookup's, else `fallback` with a None bound
// taken from the measure's default interval.
inline py::object measure_interval(py::object lookup, py::handle name, py::object fallback) {
    if (!lookup.is_none() && bridge::truthy(lookup.attr("__contains__")(name))) {
        return lookup[name];
    }
    return snapshots::snapshot_scans::drift_threshold::interval_of(
        py::reinterpret_borrow<py::object>(name), py::none(), fallback);
}

// 2 % of `rows`, rounded up: a floating-point whole number with `as_float` (NumPy's ceiling), an
// integer otherwise.
inline py::object derived_min_segment_size(py::object rows, bool as_float) {
    py::object product = py::float_(0.02) * py::float_(rows);
    if (as_float) {
        return bridge::import_attr("numpy", "ceil")(product);
    }
    return bridge::import_attr("math", "ceil")(product);
}

// The caller's size, or the derived one when none is given.
inline py::object min_segment_size(py::object given, py::handle dataset, const char *rows_attr,
                                   bool as_float) {
    if (!given.is_none()) {
        return given;
    }
    return derived_min_segment_size(dataset.attr(rows_attr), as_float);
}

// The store of a root-cause pipeline: the given one unchanged, else a new store under the parent
// pipeline's store, else a new store of its own.
inline py::object choose_store(py::object store, py::object parent) {
    if (!store.is_none()) {
        return store;
    }
    py::object store_class = bridge::import_attr("tamrix_helmsy.core.store", "Store");
    if (!parent.is_none()) {
        return store_class("parent_store"_a = parent.attr("store"));
    }
    return store_class();
}

// The framework's constructor of a root-cause pipeline with its step, store and parent, and the
// caller's further keywords.
inline void construct_base(py::handle cls, py::handle self, py::object step, py::object store,
                           py::object parent, py::handle extra) {
    py::list steps;
    steps.append(step);
    py::dict fixed("steps"_a = steps, "store"_a = store, "parent_pipeline"_a = parent);
    bridge::call_with_keywords(bridge::super_attr(cls, self, "__init__"), fixed, extra);
}

// The feature values as a pandas frame with the columns `names`, in that order; a frame already in
// that order serves as it is.
inline py::object ordered_features(py::object features, py::object names) {
    py::object frame = bridge::import_attr("pandas", "DataFrame");
    if (py::isinstance(features, frame) &&
        bridge::compare(py::list(features.attr("columns")), py::list(names), Py_EQ)) {
        return features;
    }
    return frame(features, "columns"_a = names);
}

// The frame a tree searches: the feature values with the columns `names`, in that order, each
// column in the column reader's computable form (nullable numbers as floats, categories and
// nullable text as objects); a frame of plain columns already in that order serves as it is.
inline py::object feature_frame(py::object features, py::object names) {
    return bridge::columns::computable_frame(ordered_features(features, names));
}

// A new frame of the dataset's features over all its rows and, beside them, its target under
// `target_name`, every column computable as in `feature_frame`. The dataset's own frames are
// never changed.
inline py::object frame_with_target(py::object dataset, py::object target_name) {
    py::object frame = bridge::import_attr("pandas", "DataFrame")(
        dataset.attr("features"), "columns"_a = dataset.attr("feature_names"));
    py::dict target;
    target[target_name] = bridge::import_attr("numpy", "asarray")(
        bridge::columns::computable(dataset.attr("target")));
    return bridge::columns::computable_frame(
        bridge::call(frame.attr("assign"), py::tuple(), target));
}

// A fitted model's predictions for the feature frame `features`, in the form it was fitted on:
// the frame itself (column names kept) for a model that knows its features' names or is a
// pipeline (which may select columns by name), the frame's NumPy table otherwise.
inline py::object model_predictions(py::object model, py::object features) {
    py::object estimator = bridge::builtin("getattr")(model, "model_fitted", model);
    const bool named =
        py::hasattr(estimator, "feature_names_in_") ||
        py::isinstance(estimator, bridge::import_attr("sklearn.pipeline", "Pipeline")) ||
        py::isinstance(model,
                       bridge::import_attr("tamrix_helmsy.core.models", "PrecalculatedModel"));
    py::object predictions =
        model.attr("predict")(named ? features : py::object(features.attr("to_numpy")()));
    return bridge::import_attr("numpy", "asarray")(predictions);
}

// One aggregate issue per measure and threshold side, shared by every tree of that measure and
// side in one run, added to the pipeline when it is made.
class Aggregates {
public:
    py::object get(py::object pipeline, py::handle measure, const Side &side, py::object issue_name,
                   py::object interval) {
        py::tuple key = py::make_tuple(measure.attr("__name__"), py::bool_(side.maximize));
        if (by_key_.contains(key)) {
            return by_key_[key];
        }
        py::object aggregate = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate")(
            "name"_a = issue_name, "measure"_a = measure);
        aggregate.attr("threshold") = interval;
        by_key_[key] = aggregate;
        pipeline.attr("add_aggregate_issue")(aggregate);
        return aggregate;
    }

private:
    py::dict by_key_;
};

// What one tree found: its critical segments and every segment, the small ones included.
struct Found {
    py::object critical;
    py::object all;
};

inline Found grow(py::object tree) {
    tree.attr("build_decision_tree")();
    py::object critical = tree.attr("get_segments")();
    py::object all = tree.attr("get_all_segments")("include_segments_below_min"_a = true);
    return {critical, all};
}

// The integer names of the segments of one run: a business rule keeps the name it got when it
// was first found, whichever tree finds it again.
class Labels {
public:
    // Label -> summary and label -> rule of every rule of `all_segments`, in the tree's order.
    // With `skip_seen` a rule found by an earlier tree of the run is left out.
    std::pair<py::dict, py::dict> name(py::handle all_segments, bool skip_seen) {
        py::dict masks;
        py::dict rules;
        for (py::handle rule : py::iter(all_segments)) {
            py::object label;
            if (existing_.contains(rule)) {
                if (skip_seen) {
                    continue;
                }
                label = existing_[rule];
            } else {
                label = py::int_(next_++);
                existing_[rule] = label;
            }
            masks[label] = all_segments[rule];
            rules[label] = rule;
        }
        return {masks, rules};
    }

private:
    py::dict existing_;
    long next_ = 0;
};

// update_segments with one tree's result.
inline void record(py::object pipeline, const std::pair<py::dict, py::dict> &labelled,
                   const Found &found, py::object issue_name, py::object interval,
                   py::object aggregate, py::dict named) {
    named["segment_masks"] = labelled.first;
    named["segment_business_rules"] = labelled.second;
    named["all_segments"] = found.all;
    named["critical_segments"] = found.critical;
    named["pipeline"] = pipeline;
    named["issue_name"] = issue_name;
    named["athreshold_interval"] = interval;
    named["issue_aggregate"] = aggregate;
    bridge::call(
        bridge::import_attr("tamrix_helmsy.core.pipelines.pipeline_steps.utils", "update_segments"),
        py::tuple(), named);
}

// "Searching for segments below the threshold 0.5"
inline void log_search(py::handle log, const Side &side, py::handle bound) {
    log.attr("info")(std::string("Searching for segments ") + side.word + " the threshold " +
                     bridge::str(bound));
}

} // namespace tamrix_helmsy::core::pipelines::rca_search
