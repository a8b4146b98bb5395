// Pieces shared by the data-quality scans: the names their modules bind, the one segment "all" they report on, their result,
// and the handler look-up that lets another dataset class compute a scan's numbers itself.
#pragma once

#include <initializer_list>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::data_quality {

namespace py = pybind11;
using namespace pybind11::literals;

// The names every data-quality scan module binds for its classes: logging, the configuration
// decorator, the issue records, the scan base class, its result and the scan types.
inline void import_scan_names(bridge::Module &m) {
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "tamrix_helmsy.core.config", {"use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.issues",
                         {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"AbstractSnapshotScan"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                         {"ScanResult"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
}

// The segment "all" with its business rule "all", the given tags and an empty mask (so no
// samples), built as the scan's other records are, through the segment builder of `g`.
inline py::object all_segment(py::dict g, std::initializer_list<const char *> tags) {
    py::object builder = g["SegmentBuilder"]();
    py::set tag_set;
    for (const char *tag : tags) {
        tag_set.add(py::str(tag));
    }
    builder.attr("reset")();
    builder.attr("add_name")("all");
    builder.attr("add_tag")(tag_set);
    builder.attr("add_business_rule")("all");
    builder.attr("add_mask")(py::list());
    return builder.attr("build")();
}

// A scan result of one segment, the issues and the aggregates, with an empty metrics mapping.
inline py::object one_segment_result(py::dict g, py::object segment, py::list issues,
                                     py::list aggregates) {
    py::list segments;
    segments.append(segment);
    return g["ScanResult"]("segments"_a = segments, "issues"_a = issues,
                           "aggregate_issues"_a = aggregates, "metrics"_a = py::dict());
}

// The calculation handler registered for the dataset's exact class under `calculation`, or
// None.
inline py::object handler_for(py::dict g, const char *calculation, py::object dataset) {
    return g["get_calculation_handler"](calculation, py::type::of(dataset));
}

// The name a handler is reported by in the messages of a refused result.
inline std::string handler_name(py::object handler) {
    return bridge::str(bridge::builtin("getattr")(handler, "__name__", bridge::repr(handler)));
}

// One issue `issue_name` on the segment "all" for a column (or none) whose measured `value`
// passed the scan's test, built afresh by `builder`, kept in `issues` and counted in `aggregate`.
inline void report_issue(py::object builder, py::object aggregate, py::list issues,
                         const char *issue_name, py::handle feature, py::handle value,
                         py::tuple interval) {
    builder.attr("reset")();
    if (!feature.is_none()) {
        builder.attr("add_feature_name")(feature);
    }
    builder.attr("add_measure")(py::none(), value);
    builder.attr("add_issue_name")(issue_name);
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(interval);
    py::object issue = builder.attr("build")();
    issues.append(issue);
    aggregate.attr("add_issue_found")(issue);
}

// Whether the dataset is served by the scans' own pandas computation.
inline bool pandas_backend(py::dict g, py::object dataset) {
    return py::object(dataset.attr("data_backend")).equal(g["DataBackend"].attr("PANDAS"));
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::data_quality
