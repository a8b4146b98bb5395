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

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::labels {

namespace py = pybind11;

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// A contiguous, one-dimensional, native-order buffer of a plain numeric type.
class Labels {
public:
    enum class Kind { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

    static std::optional<Labels> of(py::handle array) {
        Labels labels;
        if (!PyObject_CheckBuffer(array.ptr())) {
            return std::nullopt;
        }
        if (PyObject_GetBuffer(array.ptr(), &labels.view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) !=
            0) {
            PyErr_Clear(); // not contiguous: NumPy's own comparison handles it
            return std::nullopt;
        }
        labels.held_ = true;
        if (labels.view_.ndim != 1 || labels.view_.format == nullptr ||
            std::string(labels.view_.format).size() != 1) {
            return std::nullopt;
        }
        const char code = labels.view_.format[0];
        const auto size = labels.view_.itemsize;
        switch (code) {
        case '?':
            labels.kind_ = Kind::Bool;
            break;
        case 'b':
            labels.kind_ = Kind::I8;
            break;
        case 'B':
            labels.kind_ = Kind::U8;
            break;
        case 'f':
            labels.kind_ = Kind::F32;
            break;
        case 'd':
            labels.kind_ = Kind::F64;
            break;
        case 'h':
        case 'i':
        case 'l':
        case 'q':
            if (size == 2)
                labels.kind_ = Kind::I16;
            else if (size == 4)
                labels.kind_ = Kind::I32;
            else if (size == 8)
                labels.kind_ = Kind::I64;
            else
                return std::nullopt;
            break;
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
            if (size == 2)
                labels.kind_ = Kind::U16;
            else if (size == 4)
                labels.kind_ = Kind::U32;
            else if (size == 8)
                labels.kind_ = Kind::U64;
            else
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
        return labels;
    }

    Labels() = default;
    Labels(Labels &&other) noexcept : view_(other.view_), held_(other.held_), kind_(other.kind_) {
        other.held_ = false;
    }
    Labels(const Labels &) = delete;
    Labels &operator=(const Labels &) = delete;
    Labels &operator=(Labels &&) = delete;
    ~Labels() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    Kind kind() const { return kind_; }
    std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }
    template <class T> std::span<const T> span() const {
        return {static_cast<const T *>(view_.buf), size()};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Kind kind_ = Kind::Bool;
};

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

template <class F> auto visit(Labels::Kind kind, F &&f) {
    using K = Labels::Kind;
    switch (kind) {
    case K::Bool:
        return f(bool{});
    case K::I8:
        return f(std::int8_t{});
    case K::I16:
        return f(std::int16_t{});
    case K::I32:
        return f(std::int32_t{});
    case K::I64:
        return f(std::int64_t{});
    case K::U8:
        return f(std::uint8_t{});
    case K::U16:
        return f(std::uint16_t{});
    case K::U32:
        return f(std::uint32_t{});
    case K::U64:
        return f(std::uint64_t{});
    case K::F32:
        return f(float{});
    case K::F64:
        break;
    }
    return f(double{});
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
