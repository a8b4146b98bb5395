// tamrix_helmsy.core.scans: a stored scan handed back to the user as plain frozen views.
//
// The views copy the stored columns they name and nothing else: they keep no link to the
// database session, so a later change of the stored scan never reaches a view already made.
// `populate_record` is the one copying routine; an extra property always wins over the record
// and the record's attribute of that name is then never read.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::object populate_record(py::object record_type, py::object record, py::dict extra_properties) {
    py::object fields = bridge::import_attr("dataclasses", "fields")(record_type);
    py::dict kwargs;
    for (py::handle field : fields) {
        py::object name = field.attr("name");
        if (extra_properties.contains(name)) {
            continue;
        }
        kwargs[name] = record.attr(name);
    }
    for (auto item : extra_properties) {
        kwargs[item.first] = item.second;
    }
    return bridge::call(record_type, py::tuple(), kwargs);
}

py::list views_of(py::object view_type, py::object records) {
    py::list views;
    for (py::handle record : records) {
        views.append(
            populate_record(view_type, py::reinterpret_borrow<py::object>(record), py::dict()));
    }
    return views;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Objects to represent scan results to the end user";
    bridge::import_names(m, "dataclasses", {"dataclass", "fields"});
    bridge::import_names(m, "datetime", {"datetime"});
    bridge::import_names(m, "typing", {"Any"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.scan", {"ScanStatus"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models", {"Scan"});
    // The database record class is known here as ScanModel; the view below takes the name Scan.
    m.attr("ScanModel") = m.attr("Scan");
    py::dict frozen("frozen"_a = true);

    bridge::def(m, Function("populate_record", "record_type: Any, record: Any, **extra_properties")
                       .returns("Any")
                       .doc("A new view of record_type, its fields read from record by name, "
                            "unless given as extra properties.")
                       .impl(&populate_record));

    py::object segment_view = bridge::make_dataclass(m,
                                                     ClassDef("Segment")
                                                         .doc("A stored segment of a scan.")
                                                         .field("name", "str")
                                                         .field("business_rule", "str")
                                                         .field("volume", "float")
                                                         .field("volume_percent_total", "float")
                                                         .field("metric_tag", "str"),
                                                     frozen);

    py::object issue_view = bridge::make_dataclass(m,
                                                   ClassDef("Issue")
                                                       .doc("A stored issue of a scan.")
                                                       .field("issue", "str")
                                                       .field("feature", "str")
                                                       .field("metric", "str")
                                                       .field("metric_value", "float")
                                                       .field("measure", "str")
                                                       .field("measure_value", "float")
                                                       .field("lower_threshold", "float")
                                                       .field("upper_threshold", "float")
                                                       .field("value", "str")
                                                       .field("record", "str"),
                                                   frozen);

    py::object aggregate_view =
        bridge::make_dataclass(m,
                               ClassDef("Aggregate")
                                   .doc("A stored issue aggregate of a scan, one per issue type.")
                                   .field("issue_name", "str")
                                   .field("feature_count", "float")
                                   .field("segment_count", "float")
                                   .field("issues_tested_count", "float")
                                   .field("issues_found_count", "float")
                                   .field("metric", "str")
                                   .field("measure", "str")
                                   .field("lower_threshold", "float")
                                   .field("upper_threshold", "float"),
                               frozen);

    bridge::make_dataclass(
        m,
        ClassDef("Scan")
            .doc("A stored scan with its segments, issues and issue aggregates.")
            .field("id", "str")
            .field("name", "str")
            .field("created", "datetime")
            .field("modified", "datetime")
            .field("start_time", "datetime")
            .field("end_time", "datetime")
            .field("status", "ScanStatus")
            .field("log", "str")
            .field("meta", "dict[Any, Any]")
            .field("type", "str")
            .field("segments", "list[Segment]")
            .field("issues", "list[Issue]")
            .field("aggregates", "list[Aggregate]")
            .classmethod(Function("from_record", "cls, scan_record: ScanModel")
                             .returns("Scan")
                             .doc("The view of a stored scan record and of all its child records.")
                             .impl([segment_view, issue_view,
                                    aggregate_view](py::object cls, py::object scan_record) {
                                 py::object type_name = scan_record.attr("type").attr("name");
                                 py::list segments =
                                     views_of(segment_view, scan_record.attr("segments"));
                                 py::list issues = views_of(issue_view, scan_record.attr("issues"));
                                 py::list aggregates =
                                     views_of(aggregate_view, scan_record.attr("issuesaggregate"));
                                 py::dict extra("type"_a = type_name, "segments"_a = segments,
                                                "issues"_a = issues, "aggregates"_a = aggregates);
                                 return populate_record(cls, scan_record, extra);
                             })),
        frozen);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.scans",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::scans
