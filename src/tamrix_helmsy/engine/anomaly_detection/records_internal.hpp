// What the column tests and the interpreters share to build their result records: dictionaries
// with keys in a fixed order, comparisons that keep the library's result object, and the walk
// over a results dictionary.
#pragma once

#include "bridge/py.hpp"

#include <initializer_list>
#include <utility>

namespace tamrix_helmsy::engine::anomaly_detection {

namespace py = pybind11;

// A dictionary with `entries` inserted in order.
inline py::dict keyed(std::initializer_list<std::pair<const char *, py::object>> entries) {
    py::dict out;
    for (const auto &[key, value] : entries) {
        out[key] = value;
    }
    return out;
}

// `a <op> b` itself, whatever object the comparison gives (a Series of flags, a NumPy bool...).
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// fn(key, value) for every item of `results`, in its order.
template <class F> void each_item(py::handle results, F &&fn) {
    for (auto item : py::reinterpret_borrow<py::iterable>(results.attr("items")())) {
        auto pair = bridge::unpack(item, 2);
        fn(pair[0], pair[1]);
    }
}

} // namespace tamrix_helmsy::engine::anomaly_detection
