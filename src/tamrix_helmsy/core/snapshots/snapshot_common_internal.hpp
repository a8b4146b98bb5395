// What the snapshot classes and their managers share: a scan's output as data frames, equality
// by stored id, the pipeline and run ids taken from the pipeline run in progress, the fields of a
// snapshot kept in memory from its JSON record, and further keywords merged into a call's own.
#pragma once

#include <memory>
#include <source_location>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"

namespace tamrix_helmsy::core::snapshots {

namespace py = pybind11;

// A scan's output (segments, issues, aggregate issues) as three data frames.
inline py::tuple output_frames(py::object output) {
    using snapshot_scans::abstract_scan::records_frame;
    return py::make_tuple(records_frame(output[py::int_(0)], "Segment"),
                          records_frame(output[py::int_(1)], "Issue"),
                          records_frame(output[py::int_(2)], "IssueAggregate"));
}

// `__eq__` of a snapshot class `*cls`: equal when the other is one of its snapshots with the same
// id, and never while the id is None.
inline bridge::Function snapshot_eq(std::shared_ptr<py::object> cls,
                                    std::source_location where = std::source_location::current()) {
    return bridge::Function("__eq__", "self, other", where)
        .impl([cls](py::object self, py::object other) {
            if (!py::isinstance(other, *cls)) {
                return false;
            }
            py::object id = self.attr("id");
            return !id.is_none() && id.equal(other.attr("id"));
        });
}

// `__hash__` of a snapshot class: the hash of its id.
inline bridge::Function
snapshot_hash(std::source_location where = std::source_location::current()) {
    return bridge::Function("__hash__", "self", where).impl([](py::object self) {
        return py::hash(self.attr("id"));
    });
}

// Fills the pipeline id and the run id that are None from `details` (PipelineDetails, or None
// where no pipeline runs: then both stay as they are).
inline void fill_run_ids(py::object details, py::object &pipeline_id, py::object &run_id) {
    if (details.is_none()) {
        return;
    }
    if (pipeline_id.is_none()) {
        pipeline_id = details.attr("name");
    }
    if (run_id.is_none()) {
        run_id = details.attr("run_id");
    }
}

// The snapshot of class `cls` kept in memory only, in `project`, from the id, name, status and
// pipeline and run ids of its JSON record; it carries no data.
inline py::object memory_snapshot_from_json(py::object cls, py::object json, py::object project) {
    using namespace pybind11::literals;
    py::object id = json["id"];
    py::object name = json["name"];
    py::object status = json["status"];
    py::object pipeline_id = json["pipeline_id"];
    py::object run_id = json["run_id"];
    return cls("project"_a = project, "id"_a = id, "name"_a = name, "dataset"_a = py::none(),
               "comparison_dataset"_a = py::none(), "pipeline_id"_a = pipeline_id,
               "run_id"_a = run_id, "status"_a = status);
}

// Adds the further keywords `extra` to `fields`; one that `fields` already holds is the TypeError
// of a plain call of `callee` given the same keyword twice.
inline void add_keywords(py::dict fields, py::dict extra, const std::string &callee) {
    for (auto item : extra) {
        if (fields.contains(item.first)) {
            bridge::raise_type_error(callee + "() got multiple values for keyword argument '" +
                                     bridge::str(item.first) + "'");
        }
        fields[item.first] = item.second;
    }
}

} // namespace tamrix_helmsy::core::snapshots
