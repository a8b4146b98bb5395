// tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan: the contract every snapshot scan
// class follows. A scan class is used without instances: `scan` announces the scan (the
// database handler answers with the stored scan record), runs the class's `execute`, hands the
// result to the finishing handler and returns the segments, issues and aggregate issues as
// three data frames.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::abstract_scan {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void record_failure(py::object snapshot, py::object scan_record, py::error_already_set &error,
                    py::object scan_name) {
    py::object events = bridge::import_module("tamrix_helmsy.core.db.events");
    try {
        events.attr("handle_event")(events.attr("Events").attr("SCAN_FAILED"), snapshot,
                                    scan_record, error.value(), scan_name);
    } catch (py::error_already_set &e) {
        bridge::import_attr("logging", "getLogger")(
            "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan")
            .attr("warning")("The failure of the scan could not be recorded: %s: %s",
                             py::type::of(e.value()).attr("__name__"), e.value());
    }
}

namespace {

// Whether `dataclasses.asdict` gives `value` back unchanged or as an equal immutable copy:
// plain scalars, functions and tuples of those. Anything else is its own copy.
bool kept_by_asdict(py::handle value) {
    PyObject *p = value.ptr();
    if (p == Py_None || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
        PyBool_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p)) {
        return true;
    }
    if (PyTuple_CheckExact(p)) {
        for (py::handle item : py::reinterpret_borrow<py::tuple>(value)) {
            if (!kept_by_asdict(item)) {
                return false;
            }
        }
        return true;
    }
    return py::isinstance(value, bridge::import_attr("numpy", "generic"));
}

} // namespace

// The frame pandas makes of a list of records: for dataclass records, the rows `asdict` would
// give it, without its deep copy of values it keeps unchanged anyway (the larger part of
// framing ten thousand issues). A record holding anything else is converted by `asdict`
// itself; other input is the frame library's alone.
py::object records_frame(py::object records, const char *record_class) {
    py::object frame = bridge::import_attr("pandas", "DataFrame");
    if (record_class != nullptr && py::len(records) == 0) {
        // No rows: the columns are still the record's fields, so a user's filter on a column
        // finds it.
        py::list names;
        for (py::handle field : bridge::import_attr("dataclasses", "fields")(
                 bridge::import_attr("tamrix_helmsy.core.issues", record_class))) {
            names.append(field.attr("name"));
        }
        return frame("columns"_a = names);
    }
    if (!PyList_Check(records.ptr()) || py::len(records) == 0) {
        return frame(records);
    }
    py::object is_dataclass = bridge::import_attr("dataclasses", "is_dataclass");
    py::object fields = bridge::import_attr("dataclasses", "fields");
    py::object asdict = bridge::import_attr("dataclasses", "asdict");
    py::dict names_by_type;
    py::list rows;
    for (py::handle record : records) {
        py::object type = py::type::of(record);
        if (!names_by_type.contains(type)) {
            if (PyType_Check(record.ptr()) || !bridge::truthy(is_dataclass(record))) {
                return frame(records);
            }
            py::list names;
            for (py::handle field : fields(record)) {
                names.append(field.attr("name"));
            }
            names_by_type[type] = names;
        }
        py::dict row;
        bool kept = true;
        for (py::handle name : names_by_type[type]) {
            py::object value = record.attr(name);
            if (!kept_by_asdict(value)) {
                kept = false;
                break;
            }
            row[name] = value;
        }
        rows.append(kept ? py::object(row) : asdict(record));
    }
    return frame(rows);
}

namespace {

void record_failure(py::dict, py::object cls, py::object snapshot, py::object scan_record,
                    py::error_already_set &error) {
    abstract_scan::record_failure(snapshot, scan_record, error, cls.attr("get_scan_name")());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Base class of snapshot scans";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Any", "Dict", "Tuple"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                         {"ScanResult"});

    m.attr("log") = bridge::import_attr("logging", "getLogger")(
        "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan");
    m.attr("DEFAULT_ISSUE_LIMIT") = py::int_(10000);
    m.attr("ScanResultDataframes") =
        bridge::eval_in(m, "Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]");
    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("output_to_dataframe", "output: ScanResult")
                       .returns("ScanResultDataframes")
                       .doc("A scan result as three data frames, one row per record: segments, "
                            "issues and aggregate issues.")
                       .impl([](py::object output) {
                           return py::make_tuple(
                               records_frame(output.attr("segments"), "Segment"),
                               records_frame(output.attr("issues"), "Issue"),
                               records_frame(output.attr("aggregate_issues"), "IssueAggregate"));
                       }));

    py::object abstract = m.attr("abstractmethod");
    py::object classmethod = bridge::builtin("classmethod");
    auto abstract_classmethod = [&](const char *name, const char *returns, const char *doc) {
        return std::make_pair(
            Function(name, "cls").returns(returns).doc(doc).impl([](py::object) {}),
            std::vector<py::object>{abstract, classmethod});
    };
    auto [get_type, get_type_decorators] = abstract_classmethod(
        "get_scan_type", "SnapshotScanType", "The kind of scan, as its scan records store it.");
    auto [get_name, get_name_decorators] = abstract_classmethod(
        "get_scan_name", "str", "The scan's name: its configuration section and logger name.");
    auto [get_description, get_description_decorators] =
        abstract_classmethod("get_description", "str", "A sentence saying what the scan finds.");
    auto [get_parameters, get_parameters_decorators] = abstract_classmethod(
        "get_scan_parameters", "Dict[str, Any]", "The scan's parameters with their descriptions.");

    ClassDef("AbstractSnapshotScan")
        .doc("Base of the snapshot scans: scan() checks the settings, records the scan, runs "
             "execute() and returns the three result tables.")
        .bases("ABC")
        .classmethod(Function("scan", "cls, snapshot, **kwargs")
                         .returns("ScanResultDataframes")
                         .doc("Run the scan on `snapshot` with the keyword settings: check them, "
                              "announce and record the scan, execute it and return its segments, "
                              "issues and aggregate issues as three data frames.")
                         .impl([g](py::object cls, py::object snapshot, py::dict kwargs) {
                             py::dict scan_ref;
                             py::object kind = cls.attr("get_scan_type")();
                             py::object events = g["Events"];
                             kwargs[py::str("snapshot")] = snapshot;
                             // A call the scan refuses is refused before it is announced, so it
                             // leaves no scan record behind.
                             bridge::call(cls.attr("validate_arguments"), py::tuple(), kwargs);
                             g["handle_event"](events.attr("SCAN_STARTED"), snapshot, scan_ref,
                                               kind);
                             py::object scan_record = scan_ref[py::str("scan")];
                             py::object result;
                             try {
                                 result = bridge::call(cls.attr("execute"), py::tuple(), kwargs);
                             } catch (py::error_already_set &error) {
                                 record_failure(g, cls, snapshot, scan_record, error);
                                 throw;
                             }
                             py::object name = cls.attr("get_scan_name")();
                             g["handle_event"](events.attr("SCAN_EXECUTION_FINISHED"), snapshot,
                                               scan_record, result, name);
                             return g["output_to_dataframe"](result);
                         }))
        .classmethod(Function("validate_arguments", "cls, snapshot, **kwargs")
                         .returns("None")
                         .doc("Refuse settings the scan cannot run with, before the scan is "
                              "announced; scans that can check their settings override it.")
                         .impl([](py::object, py::object, py::dict) {}))
        .decorated(Function("execute", "cls, snapshot")
                       .returns("ScanResult")
                       .doc("The scan's own work on `snapshot`; returns its ScanResult.")
                       .impl([](py::object, py::object) {}),
                   {abstract, classmethod})
        .decorated(get_type, get_type_decorators)
        .decorated(get_name, get_name_decorators)
        .decorated(get_description, get_description_decorators)
        .decorated(get_parameters, get_parameters_decorators)
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::abstract_scan
