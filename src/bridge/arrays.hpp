// Views of NumPy arrays for kernels: taken and checked with the GIL held, read without it.
#pragma once

#include "bridge/api.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace bridge {

namespace py = pybind11;

// A held buffer of an array of any dimension (strides in bytes), released on destruction.
class ArrayBuffer {
public:
    // Null when `array` exports no buffer of the kind asked for.
    static std::unique_ptr<ArrayBuffer> of(py::handle array, bool writable = false);
    ArrayBuffer(const ArrayBuffer &) = delete;
    ArrayBuffer &operator=(const ArrayBuffer &) = delete;
    ~ArrayBuffer();

    // 'f' floating, 'i' signed, 'u' unsigned, 'b' boolean, 'O' object, 0 anything else.
    char kind() const { return kind_; }
    std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
    int ndim() const { return view_.ndim; }
    std::size_t shape(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
    std::ptrdiff_t stride(int axis) const { return view_.strides[axis]; }
    char *data() const { return static_cast<char *>(view_.buf); }

private:
    ArrayBuffer() = default;
    Py_buffer view_{};
    bool held_ = false;
    char kind_ = 0;
};

// A held one-dimensional contiguous buffer of one of the element types the drift kernels read,
// handed out as a std::span.
class ArrayView {
public:
    enum class Kind { Float64, Int64, Bool, Object };

    // The view of `array` (anything with the buffer protocol), or nullptr when it is not a
    // one-dimensional contiguous buffer of float64, int64, bool or object elements.
    static std::unique_ptr<ArrayView> of(py::handle array);
    // The values of a pandas Series, NumPy array or sequence as such a view: NumPy's own array
    // of the values (no copy for a NumPy-backed Series; narrower integers widened to int64), or
    // nullptr for other element types.
    static std::unique_ptr<ArrayView> values_of(py::handle values);

    Kind kind() const { return kind_; }
    std::size_t size() const { return buffer_->shape(0); }
    // The array the view holds (keeps the buffer's owner alive).
    const py::object &array() const { return array_; }

    template <class T> std::span<const T> span() const {
        return {reinterpret_cast<const T *>(buffer_->data()), size()};
    }
    // Object elements as their identities, for counting without the interpreter.
    std::span<const std::uintptr_t> identities() const { return span<std::uintptr_t>(); }
    // The object at `i` (Object views only), borrowed from the array.
    py::handle object_at(std::size_t i) const {
        return py::handle(reinterpret_cast<PyObject *const *>(buffer_->data())[i]);
    }

private:
    ArrayView() = default;
    py::object array_;
    std::unique_ptr<ArrayBuffer> buffer_;
    Kind kind_ = Kind::Float64;
};

} // namespace bridge
