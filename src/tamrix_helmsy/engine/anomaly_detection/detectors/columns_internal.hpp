// What the column tests share: choosing columns, reading a column's values the way NumPy and
// SciPy take them, and turning a comparison into a mask of rows.
#pragma once

#include "bridge/py.hpp"
#include "tamrix_helmsy/engine/anomaly_detection/records_internal.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors {

namespace py = pybind11;
using namespace pybind11::literals;

// The labels of `data`'s columns, in frame order, whose column (selected by its label)
// `predicate` accepts.
inline py::list columns_where(py::handle data, py::handle predicate) {
    py::list out;
    for (py::handle label : data.attr("columns")) {
        if (bridge::truthy(predicate(data[label]))) {
            out.append(label);
        }
    }
    return out;
}

// The numeric columns as pandas' `is_numeric_dtype` sees them (boolean columns included).
inline py::list numeric_columns(py::handle data) {
    return columns_where(data, bridge::import_attr("pandas.api.types", "is_numeric_dtype"));
}

// The column as the statistics libraries read it: the column itself, except a nullable column
// whose NumPy form would hold objects (`boolean` with pd.NA), which is read as float64 with NaN
// for its missing entries, as NumPy reads `Int64` and `Float64` columns holding pd.NA.
inline py::object library_values(py::handle column) {
    py::object as_array = bridge::import_attr("numpy", "asarray")(column);
    if (bridge::str(as_array.attr("dtype").attr("kind")) != "O") {
        return py::reinterpret_borrow<py::object>(column);
    }
    return column.attr("to_numpy")("dtype"_a = "float64",
                                   "na_value"_a = bridge::import_attr("numpy", "nan"));
}

// A mask of rows (a Series of NumPy or nullable flags) as a NumPy boolean array, a missing flag
// read as false, as pandas reads it when it selects rows.
inline py::object row_flags(py::handle mask) {
    if (bridge::str(mask.attr("dtype")) == "bool") {
        return mask.attr("to_numpy")();
    }
    return mask.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
}

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors
