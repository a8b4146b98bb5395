// What the snapshot classes share about their identity: a snapshot equals another of its class
// with the same id that is not None, hashes as its id, and the in-memory snapshots (time series,
// recommender, embeddings) are rebuilt from a JSON record of their fields without their data.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_common_internal.hpp"

namespace tamrix_helmsy::core::snapshots::identity {

namespace py = pybind11;
using namespace pybind11::literals;

// `__eq__` and `__hash__` of the class `*cls` (set once the class is made).
inline bridge::ClassDef &add_identity(bridge::ClassDef &def, std::shared_ptr<py::object> cls) {
    return def.method(snapshot_eq(std::move(cls))).method(snapshot_hash());
}

// The class method `from_json(cls, record_json, project)` of an in-memory snapshot: its id,
// name, status and pipeline ids from the record (each must be there), in `project`, without
// datasets.
inline bridge::Function from_json(const std::string &returns, const std::string &doc) {
    return bridge::Function("from_json", "cls, record_json: Dict[str, Any], project")
        .doc(doc)
        .returns(returns)
        .impl(memory_snapshot_from_json);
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

} // namespace tamrix_helmsy::core::snapshots::identity
