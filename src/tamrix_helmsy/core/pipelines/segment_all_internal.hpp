// The global segment "all" in which the data-quality steps (data issues, expectations) report:
// its mask and business rule live in the store entries `segment_masks` and
// `segment_business_rules`, shared with every other step that keeps segments there.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::pipelines {

namespace py = pybind11;

// Makes sure that the store (through its parents) knows the segment "all": both dictionaries
// are made when the store has no `segment_masks`, and "all" gets an empty mask and the rule
// "all" when it has no mask yet. Entries that exist stay as they are.
inline void ensure_segment_all(py::object store) {
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks");
    if (!masks.contains("all")) {
        masks["all"] = bridge::import_attr("numpy", "array")(py::list());
        store.attr("segment_business_rules")["all"] = py::str("all");
    }
}

// Puts segment masks and their business rules (dicts by label) into the store: added to copies
// of its entries (a label given here replaces the stored one), or as the entries when it has
// none yet.
inline void merge_store_segments(py::object store, py::dict masks, py::dict rules) {
    if (py::hasattr(store, "segment_masks")) {
        py::object merged = bridge::builtin("dict")(store.attr("segment_masks"));
        merged.attr("update")(masks);
        store.attr("segment_masks") = merged;
        py::object merged_rules = bridge::builtin("dict")(store.attr("segment_business_rules"));
        merged_rules.attr("update")(rules);
        store.attr("segment_business_rules") = merged_rules;
    } else {
        store.attr("segment_masks") = masks;
        store.attr("segment_business_rules") = rules;
    }
}

// Adds to the pipeline one segment for each mask in the store's `segment_masks` ("all" made sure
// of first), with its business rule and mask, each tagged with the set of the names in `tags`
// (the keys of a dict, or the items of any iterable).
inline void add_store_segments(py::object pipeline, py::object store, py::object segment_builder,
                               py::handle tags) {
    ensure_segment_all(store);
    py::object masks = store.attr("segment_masks");
    py::object rules = store.attr("segment_business_rules");
    for (py::handle label : masks) {
        segment_builder.attr("reset")();
        segment_builder.attr("add_name")(label);
        py::set names;
        for (py::handle name : tags) {
            names.add(name);
        }
        segment_builder.attr("add_tag")(names);
        segment_builder.attr("add_business_rule")(rules[label]);
        segment_builder.attr("add_mask")(masks[label]);
        pipeline.attr("add_segment")(segment_builder.attr("build")());
    }
}

// The global segment "all" built from the store's entries. The builder's `add_mask` sets the
// number of samples from the mask: `samples_after_mask` gives the segment `samples` whatever
// the mask holds, otherwise the mask decides.
inline py::object segment_all(py::object store, py::object samples, bool samples_after_mask) {
    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
    builder.attr("reset")();
    builder.attr("add_name")("all");
    builder.attr("add_business_rule")(store.attr("segment_business_rules")["all"]);
    builder.attr("add_global_tag")(true);
    py::object mask = store.attr("segment_masks")["all"];
    if (samples_after_mask) {
        builder.attr("add_mask")(mask);
        builder.attr("add_number_of_samples")(samples);
    } else {
        builder.attr("add_number_of_samples")(samples);
        builder.attr("add_mask")(mask);
    }
    return builder.attr("build")();
}

} // namespace tamrix_helmsy::core::pipelines
