// Views of NumPy arrays for kernels: taken and checked with the GIL held, read without it.
#pragma once

#include "bridge/api.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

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

// A held one-dimensional contiguous buffer of one of the plain number types native kernels read:
// bool, signed and unsigned integers of 8 to 64 bits, float32 and float64 (native byte order).
// The one dtype dispatch for such kernels: `visit_kind` calls a function with a value of the
// element type, `visit` with the elements as a std::span of that type.
class NumberBuffer {
public:
    enum class Kind { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

    // The buffer of `array`, or nothing when it exports no such buffer (another element type,
    // more dimensions, not contiguous).
    static std::optional<NumberBuffer> of(py::handle array);

    Kind kind() const { return kind_; }
    std::size_t size() const { return buffer_->shape(0); }
    template <class T> std::span<const T> span() const {
        return {reinterpret_cast<const T *>(buffer_->data()), size()};
    }
    template <class F> auto visit(F &&f) const;

private:
    NumberBuffer(std::unique_ptr<ArrayBuffer> buffer, Kind kind)
        : buffer_(std::move(buffer)), kind_(kind) {}
    std::unique_ptr<ArrayBuffer> buffer_;
    Kind kind_ = Kind::Bool;
};

// f(T{}) for the element type T of `kind`.
template <class F> auto visit_kind(NumberBuffer::Kind kind, F &&f) {
    using K = NumberBuffer::Kind;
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

template <class F> auto NumberBuffer::visit(F &&f) const {
    return visit_kind(kind_, [&](auto tag) { return f(span<decltype(tag)>()); });
}

} // namespace bridge
