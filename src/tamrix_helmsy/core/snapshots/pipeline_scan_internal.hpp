// The bracket of the snapshot scans that run one pipeline themselves (defined in snapshots.cpp).
#pragma once

#include <functional>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::snapshots::snapshots {

namespace py = pybind11;

// Announces the scan (`kind`, a `SnapshotScanType`) through `handle_event` of `g`, runs the
// pipeline that `build` makes, records the finished scan (with `scan_function`'s arguments when
// it is not None) and returns `output_to_dataframe` of `g` of its segments, issues and aggregate
// issues. A failure after the announcement is recorded as the scan's failure before it goes on.
// A pipeline built before the call (so that a refused call leaves no scan) is handed in by a
// `build` that returns it.
py::object run_pipeline_scan(py::dict g, py::object snapshot, py::object kind,
                             py::object scan_function, const std::function<py::object()> &build);

} // namespace tamrix_helmsy::core::snapshots::snapshots
