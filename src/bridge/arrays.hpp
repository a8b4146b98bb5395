// Views of NumPy arrays for kernels: taken and checked with the GIL held, read without it.
#pragma once

#include "bridge/api.hpp"

#include <cstddef>
#include <memory>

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

} // namespace bridge
