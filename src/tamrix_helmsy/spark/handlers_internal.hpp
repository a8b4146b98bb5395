// Helpers shared by the Spark handlers: the two Spark frame classes, registration of one
// handler for both of them, and reading a one-value aggregate row.
#pragma once

#include <cmath>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::handlers {

namespace py = pybind11;

// pyspark.sql.dataframe.DataFrame.
inline py::object frame_class() {
    return bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
}

// pyspark.sql.classic.dataframe.DataFrame (PySpark 4).
inline py::object classic_frame_class() {
    return bridge::import_attr("pyspark.sql.classic.dataframe", "DataFrame");
}

// Binds both frame classes under the given names in the module's namespace.
inline void bind_frame_classes(bridge::Module &m, const char *frame_name,
                               const char *classic_name) {
    m.attr(classic_name) = classic_frame_class();
    m.attr(frame_name) = frame_class();
}

// factory(key, classic)(fn), then factory(key, frame)(fn): the two stacked decorators, the inner
// one for the classic class. Returns `fn` itself.
inline py::object register_for_frames(py::handle factory, const char *key, py::object fn) {
    py::object classic = py::reinterpret_borrow<py::object>(factory)(key, classic_frame_class());
    py::object outer = py::reinterpret_borrow<py::object>(factory)(key, frame_class());
    return outer(classic(fn));
}

// The single value of an aggregate row as a float, NaN when Spark gave no row or a null.
inline py::object float_or_nan(py::object row) {
    if (row.is_none()) {
        return py::float_(std::nan(""));
    }
    py::object value = bridge::unpack(row, 1)[0];
    if (value.is_none()) {
        return py::float_(std::nan(""));
    }
    return bridge::builtin("float")(value);
}

// a == b as the host evaluates it (a Spark column comparison for columns).
inline py::object eq(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

inline py::object F() { return datasets::frames::functions(); }

inline py::object col(py::handle name) { return datasets::frames::column(name); }

inline py::object lit(py::handle value) { return F().attr("lit")(value); }

// The average of `indicator` over `scope`, one Spark job, NaN without rows.
inline py::object average(py::object scope, py::object indicator) {
    return float_or_nan(scope.attr("select")(F().attr("avg")(indicator)).attr("first")());
}

// 1 where `condition` holds, 0 elsewhere (a null comparison included).
inline py::object indicator(py::object condition) {
    return F().attr("when")(condition, 1).attr("otherwise")(0);
}

} // namespace tamrix_helmsy::spark::handlers
