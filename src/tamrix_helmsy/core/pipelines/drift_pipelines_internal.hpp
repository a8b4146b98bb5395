// What the drift threshold pipelines (feature, target and concept drift) share: their
// constructors' common settings, the segment "all" their calculation steps prepare in the store,
// the segments their test steps record, and the test of measured values, which is the drift
// scans' own threshold test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_threshold.hpp"

namespace tamrix_helmsy::core::pipelines::drift_pipelines {

namespace py = pybind11;
using namespace pybind11::literals;
namespace threshold = snapshots::snapshot_scans::drift_threshold;

constexpr const char *kBothIgnored = "Both thresholds cannot be ignored.";

// `a, b = pair` with the host's messages for a wrong number of values.
inline std::pair<py::object, py::object> unpack_two(py::handle pair) {
    std::vector<py::object> items = bridge::unpack(pair, 2);
    return {items[0], items[1]};
}

// The store's description of the segment "all": the two mappings are made when no store of the
// chain has them, and "all" is entered (an empty mask, the rule "all", and the whole size when
// `size` is given) only while it is missing.
inline void prepare_all(py::object store, py::object size) {
    const bool missing =
        !py::hasattr(store, "segment_masks") || !store.attr("segment_masks").contains("all");
    ensure_segment_all(store);
    if (missing && !size.is_none()) {
        store.attr("global_segment_size") = size;
    }
}

// One segment per entry of the store's masks, tagged with the measures' names. With `global_all`
// the segment "all" is the global one and counts the store's whole size, the others 0;
// otherwise every segment counts what its mask holds.
inline void record_segments(py::object pipeline, py::object tags, bool global_all) {
    py::object store = pipeline.attr("store");
    py::object masks = store.attr("segment_masks");
    py::object rules = store.attr("segment_business_rules");
    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
    for (py::handle label : py::iter(masks)) {
        builder.attr("reset")();
        builder.attr("add_name")(label);
        builder.attr("add_tag")(tags);
        builder.attr("add_business_rule")(rules[label]);
        builder.attr("add_mask")(masks[label]);
        if (global_all) {
            const bool all = bridge::compare(label, py::str("all"), Py_EQ);
            builder.attr("add_global_tag")(py::bool_(all));
            builder.attr("add_number_of_samples")(
                all ? py::object(store.attr("global_segment_size")) : py::object(py::int_(0)));
        }
        pipeline.attr("add_segment")(builder.attr("build")());
    }
}

// The settings of a test step, read from its attributes.
struct TestStep {
    py::object measures;     // the measure callables
    py::object interval;     // the interval of every measure the lookup does not name; a None
                             // bound is the measure's own default bound
    py::object lookup;       // measure name -> interval
    py::object ignore_lower; // True, False, or None: by each measure's direction
    py::object ignore_upper;

    TestStep(py::object step, const char *measures_attr)
        : measures(step.attr(measures_attr)), interval(step.attr("threshold_interval")),
          lookup(step.attr("threshold_lookup")), ignore_lower(step.attr("ignore_lower_threshold")),
          ignore_upper(step.attr("ignore_upper_threshold")) {}
};

// A test step's run: aggregates per measure and tested side, the store's segments, then every
// group of measured values (one group per feature; `opened` is told when a group begins) tested
// in order, each issue handed to the pipeline as it is made, and the aggregates last.
inline void
run_test(const TestStep &settings, py::object pipeline, const std::string &prefix, bool global_all,
         const std::vector<std::pair<py::object, std::vector<threshold::Measured>>> &groups,
         const std::function<void(py::object)> &opened,
         const std::function<void(const threshold::Measured &, py::object)> &seen) {
    py::dict measures = threshold::measures_by_name(settings.measures);
    py::dict aggregates =
        threshold::aggregates_for(settings.measures, settings.lookup, settings.interval,
                                  settings.ignore_lower, settings.ignore_upper, prefix);
    record_segments(pipeline, py::set(measures.attr("keys")()), global_all);
    py::object add_issue = pipeline.attr("add_issue");
    for (const auto &[feature, values] : groups) {
        if (opened) {
            opened(feature);
        }
        threshold::test_values(measures, aggregates, values, settings.lookup, settings.interval,
                               settings.ignore_lower, settings.ignore_upper, prefix, seen,
                               [&](py::object issue) { add_issue(issue); });
    }
    for (py::handle aggregate : aggregates.attr("values")()) {
        pipeline.attr("add_aggregate_issue")(aggregate);
    }
}

// The measured values of a feature -> measure name -> value mapping, one group per feature.
inline std::vector<std::pair<py::object, std::vector<threshold::Measured>>>
feature_groups(py::object calculated) {
    std::vector<std::pair<py::object, std::vector<threshold::Measured>>> groups;
    for (auto item : py::reinterpret_borrow<py::dict>(calculated)) {
        py::object feature = py::reinterpret_borrow<py::object>(item.first);
        std::vector<threshold::Measured> values;
        for (auto measured : py::reinterpret_borrow<py::dict>(item.second)) {
            values.push_back({feature, py::reinterpret_borrow<py::object>(measured.first),
                              py::reinterpret_borrow<py::object>(measured.second)});
        }
        groups.emplace_back(feature, std::move(values));
    }
    return groups;
}

// The settings every drift threshold pipeline checks and keeps before the framework's own
// constructor runs; returns the store the pipeline is to have (the given one, else a new one).
// `missing` is the message for a missing pair of datasets.
inline py::object keep_common_settings(py::object self, py::object datasets,
                                       py::object threshold_lower, py::object threshold_upper,
                                       py::object threshold_lookup, py::object ignore_lower,
                                       py::object ignore_upper, py::object store,
                                       const std::string &missing) {
    if (!bridge::truthy(datasets)) {
        bridge::raise_value_error(missing);
    }
    if (bridge::truthy(ignore_upper) && bridge::truthy(ignore_lower)) {
        bridge::raise_value_error(kBothIgnored);
    }
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    py::object chosen = store;
    if (!bridge::truthy(store)) {
        chosen = bridge::import_attr("tamrix_helmsy.core.store", "Store")();
    }
    self.attr("datasets") = datasets;
    auto [first, second] = unpack_two(datasets);
    self.attr("dataset1") = first;
    self.attr("dataset2") = second;
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("threshold_interval") = py::make_tuple(threshold_lower, threshold_upper);
    return chosen;
}

// The framework's constructor with the chosen steps, store and parent pipeline, and `extra`
// keywords; a keyword among them that repeats one of those three is refused as the host refuses
// a doubled keyword.
inline void construct_base(py::object cls, py::object self, py::object steps, py::object store,
                           py::object parent, py::dict extra) {
    py::dict fixed;
    fixed["steps"] = steps;
    fixed["store"] = store;
    fixed["parent_pipeline"] = parent;
    threshold::call_with_extras(bridge::super_attr(cls, self, "__init__"), "Pipeline.__init__",
                                fixed, extra);
}

// A drift threshold pipeline's `init_steps`: while the pipeline has no steps, its calculation
// step (the class `calculation` given the pipeline's attributes named in `settings` as they are
// then, by keyword, and with `with_kwargs` the pipeline's further keywords too) and its test step
// (the class `test` with the pipeline's interval, lookup, ignore flags and measures, the last
// under the pipeline's attribute and keyword `measures`).
inline bridge::Function init_steps(py::object calculation, std::vector<std::string> settings,
                                   bool with_kwargs, py::object test, std::string measures) {
    return bridge::Function("init_steps", "self")
        .returns("None")
        .doc("Builds the calculation and the test step from the pipeline's settings at the first "
             "run.")
        .impl([calculation, settings, with_kwargs, test, measures](py::object self) {
            if (bridge::truthy(self.attr("steps"))) {
                return;
            }
            py::dict fixed;
            for (const std::string &name : settings) {
                fixed[py::str(name)] = self.attr(name.c_str());
            }
            py::list steps;
            steps.append(threshold::call_with_extras(
                calculation, bridge::str(calculation.attr("__name__")), fixed,
                with_kwargs ? py::dict(self.attr("kwargs")) : py::dict()));
            py::dict options;
            options["threshold_interval"] = self.attr("threshold_interval");
            options["threshold_lookup"] = self.attr("threshold_lookup");
            options["ignore_lower_threshold"] = self.attr("ignore_lower");
            options["ignore_upper_threshold"] = self.attr("ignore_upper");
            options[py::str(measures)] = self.attr(measures.c_str());
            steps.append(bridge::call(test, py::tuple(), options));
            self.attr("steps") = steps;
        });
}

} // namespace tamrix_helmsy::core::pipelines::drift_pipelines
