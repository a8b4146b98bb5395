// tamrix_helmsy.core.snapshots.snapshot_scans.missing_data_scans: the share of missing values
// per column of a snapshot's base dataset, and an issue for every column above a threshold.
//
// A cell counts as missing when it is null or equal to the number 0 (so a false boolean counts,
// text never does). Columns held in plain NumPy buffers of a numeric or boolean type are counted
// in a native kernel without the GIL; every other column goes through pandas' own null test
// and element-wise comparison, so the counts are the same either way.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/missing.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/column_counts_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/data_quality_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_data_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kIssueName = "missing_data_above_threshold";

// Null-or-zero count of a column of Python objects, cell by cell as pandas' `isna() | eq(0)`
// decides: text is neither, None is missing, a float is when NaN or zero, an integer or a
// boolean when zero; any other object is asked the same two questions through the interpreter.
std::size_t object_missing_count(py::handle column) {
    py::object values =
        bridge::import_attr("numpy", "asarray")(column.attr("to_numpy")(), "dtype"_a = "object");
    py::object isna = bridge::import_attr("pandas", "isna");
    py::object zero = py::int_(0);
    std::size_t count = 0;
    for (py::handle cell : values) {
        PyObject *x = cell.ptr();
        if (PyUnicode_CheckExact(x)) {
            continue;
        }
        if (x == Py_None) {
            ++count;
        } else if (PyFloat_CheckExact(x)) {
            const double v = PyFloat_AS_DOUBLE(x);
            count += (std::isnan(v) || v == 0.0) ? 1 : 0;
        } else if (PyLong_CheckExact(x) || PyBool_Check(x)) {
            const int zero_value = PyObject_Not(x);
            if (zero_value < 0) {
                throw py::error_already_set();
            }
            count += static_cast<std::size_t>(zero_value);
        } else {
            py::object missing = isna(cell);
            bool is_missing = PyBool_Check(missing.ptr()) ||
                                      py::isinstance(missing, bridge::import_attr("numpy", "bool_"))
                                  ? py::bool_(missing).cast<bool>()
                                  : false;
            if (!is_missing) {
                const int equal = PyObject_RichCompareBool(x, zero.ptr(), Py_EQ);
                if (equal < 0) {
                    throw py::error_already_set();
                }
                is_missing = equal == 1;
            }
            count += is_missing ? 1 : 0;
        }
    }
    return count;
}

} // namespace

std::size_t null_or_zero_count(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, bridge::import_attr("numpy", "dtype"))) {
        const std::string kind = py::str(dtype.attr("kind"));
        if (kind == "O") {
            return object_missing_count(column);
        }
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
            py::object values = column.attr("to_numpy")();
            if (auto buffer = bridge::NumberBuffer::of(values)) {
                return buffer->visit([](auto values) {
                    using T = typename decltype(values)::value_type;
                    py::gil_scoped_release release;
                    return kernels::missing::count_null_or_zero<T>(values);
                });
            }
        }
    }
    py::object missing = column.attr("isna")().attr("__or__")(column.attr("eq")(0));
    return py::int_(missing.attr("sum")()).cast<std::size_t>();
}

namespace {

double fraction(std::size_t count, std::size_t rows) {
    if (rows == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(count) / static_cast<double>(rows);
}

} // namespace

Columns columns_to_measure(py::object dataset, py::object features) {
    py::object frame = dataset.attr("all_features");
    py::object target = dataset.attr("target");
    py::object target_name = dataset.attr("target_name");
    // Both are labelled alike by the dataset; should they not be, join as a frame would.
    if (!py::bool_(frame.attr("index").attr("equals")(target.attr("index")))) {
        frame = frame.attr("join")(target);
        target = frame.attr("iloc")[py::make_tuple(py::slice(0, py::len(frame), 1), -1)];
        frame = frame.attr(
            "iloc")[py::make_tuple(py::slice(0, py::len(frame), 1), py::slice(0, -1, 1))];
    }
    Columns out;
    out.rows = py::len(frame);
    py::object iloc = frame.attr("iloc");
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    if (features.is_none()) {
        py::object labels = frame.attr("columns");
        for (std::size_t i = 0; i < py::len(labels); ++i) {
            out.names.append(labels[py::int_(i)]);
            out.series.append(iloc[py::make_tuple(all_rows, py::int_(i))]);
        }
        out.names.append(target.attr("name"));
        out.series.append(target);
        return out;
    }
    bool with_target = false;
    py::list selected;
    for (py::handle name : features) {
        if (py::reinterpret_borrow<py::object>(name).equal(target_name)) {
            with_target = true;
        } else {
            selected.append(name);
        }
    }
    py::object labels = frame.attr("columns");
    for (py::handle name : selected) {
        if (!labels.contains(name)) {
            py::object raised = frame[selected]; // pandas' own error for the missing columns
        }
    }
    for (py::handle name : selected) {
        out.names.append(name);
        out.series.append(frame[name]);
    }
    if (with_target) {
        out.names.append(target.attr("name"));
        out.series.append(target);
    }
    return out;
}

namespace {

py::object calculate_missing_data_statistics(py::dict g, py::object snapshot, py::object features) {
    py::object dataset = snapshot.attr("dataset");
    py::object handler = data_quality::handler_for(g, "missing_data", dataset);
    if (!handler.is_none()) {
        py::object result = handler(dataset);
        if (!py::isinstance(result, bridge::import_attr("collections.abc", "Mapping"))) {
            bridge::raise_value_error(
                "Missing data calculation must return a dictionary. Handler " +
                data_quality::handler_name(handler) + " returned a " +
                bridge::str(py::type::of(result)) + ".");
        }
        return result;
    }
    if (!data_quality::pandas_backend(g, dataset)) {
        bridge::raise(PyExc_TypeError, "No missing calculation handler for " +
                                           bridge::str(dataset.attr("data_backend")) + ".");
    }
    Columns columns = columns_to_measure(dataset, features);
    py::dict fractions;
    for (std::size_t i = 0; i < py::len(columns.names); ++i) {
        const std::size_t count = null_or_zero_count(columns.series[i]);
        fractions[columns.names[i]] = py::float_(fraction(count, columns.rows));
    }
    return fractions;
}

// A threshold that is no real number would only fail deep inside the comparison, with a
// message about operand types; one that is NaN or outside [0, 1] would be taken silently (NaN
// flags nothing, above 1 nothing either): say what is wrong instead.
void check_threshold(py::object threshold) {
    const std::string expected =
        "The missing data threshold must be a number between 0 and 1, got ";
    const bool is_bool = PyBool_Check(threshold.ptr());
    if (is_bool || !py::isinstance(threshold, bridge::import_attr("numbers", "Real"))) {
        bridge::raise(PyExc_TypeError, expected +
                                           bridge::str(py::type::of(threshold).attr("__name__")) +
                                           " " + bridge::repr(threshold) + ".");
    }
    const double value = py::float_(threshold).cast<double>();
    if (!(value >= 0.0 && value <= 1.0)) {
        bridge::raise_value_error(expected + bridge::repr(threshold) + ".");
    }
}

// `features` is a list of column names or None. One text would otherwise be read letter by
// letter, and a misspelt name would only fail once the scan runs.
void check_features(py::dict g, py::object snapshot, py::object features) {
    if (features.is_none()) {
        return;
    }
    if (py::isinstance<py::str>(features) || py::isinstance<py::bytes>(features) ||
        !py::isinstance(features, bridge::import_attr("collections.abc", "Iterable"))) {
        bridge::raise(PyExc_TypeError, "features must be a list of column names, got " +
                                           bridge::str(py::type::of(features).attr("__name__")) +
                                           " " + bridge::repr(features) + ".");
    }
    py::object dataset = snapshot.attr("dataset");
    // A back-end handler measures every column whatever `features` says.
    if (!data_quality::handler_for(g, "missing_data", dataset).is_none() ||
        !data_quality::pandas_backend(g, dataset)) {
        return;
    }
    py::list known = dataset.attr("all_features").attr("columns").attr("tolist")();
    known.append(dataset.attr("target_name"));
    py::list unknown;
    for (py::handle name : features) {
        if (!known.contains(name)) {
            unknown.append(name);
        }
    }
    if (py::len(unknown) > 0) {
        bridge::raise(PyExc_KeyError, "Unknown column(s) in features: " +
                                          bridge::str(py::str(", ").attr("join")(bridge::builtin(
                                              "map")(bridge::builtin("repr"), unknown))) +
                                          ". The base dataset has no such column.");
    }
}

void check_settings(py::dict g, py::object snapshot, py::object threshold, py::object features) {
    check_threshold(threshold);
    check_features(g, snapshot, features);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for missing data";
    data_quality::import_scan_names(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_missing_data";
    const double default_threshold = 0.6;
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);

    ClassDef("MissingDataScan")
        .bases("AbstractSnapshotScan")
        .doc("Flags the columns of the base dataset whose share of missing values is above a "
             "threshold.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("DEFAULT_MISSING_THRESHOLD", py::float_(default_threshold))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, threshold: float = 0.6, "
                                "features: Optional[List[str]] = None, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object threshold,
                          py::object features, py::dict) {
                    check_settings(g, snapshot, threshold, features);
                    py::object log = cls.attr("log");
                    log.attr("info")("Calculating missing data statistics for  the base dataset "
                                     "of snapshot " +
                                     bridge::str(snapshot.attr("name")) + ".");
                    py::object fractions = cls.attr("calculate_missing_data_statistics")(
                        "snapshot"_a = snapshot, "features"_a = features);
                    log.attr("info")("Missing data fraction map = " + bridge::str(fractions));

                    py::object issue_builder = g["IssueBuilder"]();
                    py::object segment = data_quality::all_segment(g, {"missing_data"});

                    py::tuple interval = py::make_tuple(0, threshold);
                    py::object aggregate =
                        g["IssueAggregate"]("name"_a = kIssueName, "threshold"_a = interval);
                    py::list issues;
                    for (auto item :
                         py::reinterpret_borrow<py::dict>(bridge::builtin("dict")(fractions))) {
                        py::object value = py::reinterpret_borrow<py::object>(item.second);
                        if (value > threshold) {
                            data_quality::report_issue(issue_builder, aggregate, issues, kIssueName,
                                                       item.first, value, interval);
                        } else {
                            aggregate.attr("add_issue_tested")();
                        }
                    }
                    log.attr("info")("Found " + std::to_string(py::len(issues)) +
                                     " issues of type \"missing data above threshold\" where "
                                     "threshold = " +
                                     bridge::str(threshold) + ".");
                    py::list aggregates;
                    aggregates.append(aggregate);
                    return data_quality::one_segment_result(g, segment, issues, aggregates);
                }),
            {configured, classmethod})
        .decorated(Function("validate_arguments", "cls, *, snapshot, threshold: float = 0.6, "
                                                  "features: Optional[List[str]] = None, **kwargs")
                       .returns("None")
                       .doc("Refuse a threshold that is no number between 0 and 1, and features "
                            "that are no list of column names of the base dataset.")
                       .impl([g](py::object, py::object snapshot, py::object threshold,
                                 py::object features,
                                 py::dict) { check_settings(g, snapshot, threshold, features); }),
                   {configured, classmethod})
        .classmethod(abstract_scan::scan_type_method(g, "MISSING_DATA"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for missing data issues. This scans the base dataset for missing data "
            "issues. An missing data issue is the result of the dataset having a feature "
            "with missing data fraction above the specified threshold. "))
        .classmethod(Function("get_scan_parameters", "cls")
                         .returns("Dict[str, Any]")
                         .impl([](py::object cls) {
                             return py::dict("threshold"_a = cls.attr("DEFAULT_MISSING_THRESHOLD"),
                                             "features"_a = py::none());
                         }))
        .staticmethod(Function("calculate_missing_data_statistics",
                               "snapshot, features: Optional[List[str]] = None")
                          .returns("Dict[str, float]")
                          .doc("Share of missing (null or zero) values per column of the "
                               "snapshot's base dataset, target included.")
                          .impl([g](py::object snapshot, py::object features) {
                              return calculate_missing_data_statistics(g, snapshot, features);
                          }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.missing_data_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_data_scans
