// What the snapshot classes share about their identity: a snapshot equals another of its class
// with the same id that is not None, hashes as its id, and the in-memory snapshots (time series,
// recommender, embeddings) are rebuilt from a JSON record of their fields without their data.
#pragma once

#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::identity {

namespace py = pybind11;
using namespace pybind11::literals;

// `__eq__` and `__hash__` of the class `*cls` (set once the class is made).
inline bridge::ClassDef &add_identity(bridge::ClassDef &def, std::shared_ptr<py::object> cls) {
    using bridge::Function;
    return def
        .method(Function("__eq__", "self, other").impl([cls](py::object self, py::object other) {
            if (!py::isinstance(other, *cls)) {
                return false;
            }
            py::object id = self.attr("id");
            return !id.is_none() && id.equal(other.attr("id"));
        }))
        .method(Function("__hash__", "self").impl([](py::object self) {
            return py::hash(self.attr("id"));
        }));
}

// The class method `from_json(cls, record_json, project)` of an in-memory snapshot: its id,
// name, status and pipeline ids from the record (each must be there), in `project`, without
// datasets.
inline bridge::Function from_json(const std::string &returns, const std::string &doc) {
    return bridge::Function("from_json", "cls, record_json: Dict[str, Any], project")
        .doc(doc)
        .returns(returns)
        .impl([](py::object cls, py::object json, py::object project) {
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

// The pipeline name and run id a new in-memory snapshot takes: from `details`, else from the
// pipeline run in progress, else both None.
inline std::pair<py::object, py::object> pipeline_ids(py::object details) {
    if (details.is_none()) {
        details = bridge::import_attr("tamrix_helmsy.core.config", "get_pipeline_details")();
    }
    if (details.is_none()) {
        return {py::none(), py::none()};
    }
    return {details.attr("name"), details.attr("run_id")};
}

} // namespace tamrix_helmsy::core::snapshots::identity
