// Labels as NumPy compares them: contiguous one-dimensional buffers of one plain numeric type
// that native kernels count without the GIL, with the exact results of NumPy's element-wise
// comparison. Inputs outside that reach (objects, mixed types, strided views) are left to NumPy.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::labels {

namespace py = pybind11;

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// A contiguous, one-dimensional, native-order buffer of a plain numeric type.
using Labels = bridge::NumberBuffer;
using bridge::visit_kind;

// The outcome label as a value of T, when NumPy would compare it as exactly that value:
// Python ints within range for integer arrays (and 0/1 for booleans), Python floats and small
// ints for float64 arrays. Anything else is left to NumPy.
template <class T> std::optional<T> outcome_as(py::handle outcome) {
    if constexpr (std::is_same_v<T, bool>) {
        if (PyLong_Check(outcome.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
            if (overflow == 0 && (v == 0 || v == 1)) {
                return v == 1;
            }
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        if (PyFloat_CheckExact(outcome.ptr())) {
            return PyFloat_AS_DOUBLE(outcome.ptr());
        }
        if (PyLong_Check(outcome.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
            constexpr long long exact = 1LL << 53;
            if (overflow == 0 && v >= -exact && v <= exact) {
                return static_cast<double>(v);
            }
        }
        PyErr_Clear();
        return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        if (!PyLong_Check(outcome.ptr())) {
            return std::nullopt;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long long>(std::numeric_limits<T>::max())) {
                return std::nullopt;
            }
        } else {
            if (v < 0 || static_cast<unsigned long long>(v) >
                             static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
                return std::nullopt;
            }
        }
        return static_cast<T>(v);
    } else {
        return std::nullopt; // float32: NumPy's casting of the scalar decides, not us
    }
}

// Both arrays in the kernel's reach: same plain type, one dimension, same length.
inline std::optional<std::pair<Labels, Labels>> native_pair(py::handle pred, py::handle label) {
    auto p = Labels::of(pred);
    if (!p) {
        return std::nullopt;
    }
    auto l = Labels::of(label);
    if (!l || l->kind() != p->kind() || l->size() != p->size()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*p), std::move(*l));
}

// NumPy's element-wise `a == b` (the host's rich comparison, reflected operands included).
inline py::object equal_elements(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// float(value): a plain Python float, never NumPy's float subclass.
inline py::object as_float(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::float_(v);
}

inline py::object as_array(py::handle value) {
    return bridge::import_attr("numpy", "asarray")(value);
}

} // namespace tamrix_helmsy::core::metrics::labels
