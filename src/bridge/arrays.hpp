// Views of NumPy buffers for the native kernels: the interpreter checks and holds the buffer,
// the kernel reads it as a std::span, with the GIL released.
#pragma once

#include "bridge/api.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bridge {

namespace py = pybind11;

// A held one-dimensional C-contiguous buffer of one of the element types the kernels read.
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

    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    ~ArrayView();

    Kind kind() const { return kind_; }
    std::size_t size() const { return size_; }
    // The array the view holds (keeps the buffer's owner alive).
    const py::object &array() const { return array_; }

    template <class T> std::span<const T> span() const {
        return {static_cast<const T *>(view_.buf), size_};
    }
    // Object elements as their identities, for counting without the interpreter.
    std::span<const std::uintptr_t> identities() const {
        return {static_cast<const std::uintptr_t *>(view_.buf), size_};
    }
    // The object at `i` (Object views only), borrowed from the array.
    py::handle object_at(std::size_t i) const {
        return py::handle(static_cast<PyObject *const *>(view_.buf)[i]);
    }

private:
    ArrayView() = default;
    py::object array_;
    Py_buffer view_{};
    bool held_ = false;
    Kind kind_ = Kind::Float64;
    std::size_t size_ = 0;
};

} // namespace bridge
