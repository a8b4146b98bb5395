// What the snapshot classes and their managers share: a scan's output as data frames, their
// identity (a snapshot equals another of its class with the same id that is not None, and hashes
// as its id), the pipeline and run ids taken from the pipeline run in progress, the in-memory
// snapshots (time series, recommender, embeddings) rebuilt from a JSON record of their fields
// without their data, and further keywords merged into a call's own.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "bridge/keywords.hpp"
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

// `__eq__` and `__hash__` of the class `*cls` (set once the class is made).
inline bridge::ClassDef &
add_identity(bridge::ClassDef &def, std::shared_ptr<py::object> cls,
             std::source_location where = std::source_location::current()) {
    return def.method(snapshot_eq(std::move(cls), where)).method(snapshot_hash(where));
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

// The pipeline name and run id a new in-memory snapshot takes: from `details`, else from the
// pipeline run in progress, else both None.
inline std::pair<py::object, py::object> pipeline_ids(py::object details) {
    if (details.is_none()) {
        details = bridge::import_attr("tamrix_helmsy.core.config", "get_pipeline_details")();
    }
    py::object pipeline_id = py::none();
    py::object run_id = py::none();
    fill_run_ids(details, pipeline_id, run_id);
    return {pipeline_id, run_id};
}

// The class method `from_json(cls, record_json, project)` of an in-memory snapshot: the snapshot
// of class `cls` in `project`, with the id, name, status and pipeline and run ids of its JSON
// record (each must be there); it carries no data.
inline bridge::Function
memory_snapshot_from_json(const std::string &returns, const std::string &doc,
                          std::source_location where = std::source_location::current()) {
    return bridge::Function("from_json", "cls, record_json: Dict[str, Any], project", where)
        .doc(doc)
        .returns(returns)
        .impl([](py::object cls, py::object json, py::object project) {
            using namespace pybind11::literals;
            py::object id = json["id"];
            py::object name = json["name"];
            py::object status = json["status"];
            py::object pipeline_id = json["pipeline_id"];
            py::object run_id = json["run_id"];
            return cls("project"_a = project, "id"_a = id, "name"_a = name,
                       "dataset"_a = py::none(), "comparison_dataset"_a = py::none(),
                       "pipeline_id"_a = pipeline_id, "run_id"_a = run_id, "status"_a = status);
        });
}

// Further keywords merged into a call's own (a repeated one refused as the host refuses it).
using bridge::add_keywords;

} // namespace tamrix_helmsy::core::snapshots
