// The scan bracket's failure record, shared by the scans that run pipelines themselves, the
// framing of scan results, and the class methods that every scan class defines alike.
#pragma once

#include <source_location>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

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

// The class method `get_scan_type`: the member `type` of `SnapshotScanType` in the scan's module
// namespace `g`.
inline bridge::Function
scan_type_method(py::dict g, std::string type,
                 std::source_location where = std::source_location::current()) {
    return bridge::Function("get_scan_type", "cls", where)
        .returns("SnapshotScanType")
        .impl([g, type](py::object) { return g["SnapshotScanType"].attr(type.c_str()); });
}

// The class method `get_scan_name`: the class's `SCAN_NAME`.
inline bridge::Function
scan_name_method(std::source_location where = std::source_location::current()) {
    return bridge::Function("get_scan_name", "cls", where).returns("str").impl([](py::object cls) {
        return cls.attr("SCAN_NAME");
    });
}

// The class method `get_description`: the sentence `description`.
inline bridge::Function
description_method(std::string description,
                   std::source_location where = std::source_location::current()) {
    return bridge::Function("get_description", "cls", where)
        .returns("str")
        .impl([description](py::object) { return py::str(description); });
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::abstract_scan
