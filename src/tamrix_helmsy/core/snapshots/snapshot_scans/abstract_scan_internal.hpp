// The scan bracket's failure record, shared by the scans that run pipelines themselves, and the
// framing of scan results.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::abstract_scan {

namespace py = pybind11;

// Marks the stored scan failed (with its end time) after its computation raised `error`. The
// caller's error is what matters: should the failure itself not be recordable, that is logged
// and the caller goes on raising its error unchanged.
void record_failure(py::object snapshot, py::object scan_record, py::error_already_set &error,
                    py::object scan_name);

// The frame pandas makes of a list of records (segments, issues or aggregate issues). An empty
// list gives a frame without rows whose columns are the fields of `record_class` (a record class
// of tamrix_helmsy.core.issues: "Segment", "Issue", "IssueAggregate") when one is named.
py::object records_frame(py::object records, const char *record_class = nullptr);

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::abstract_scan
