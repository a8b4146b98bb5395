#include "bridge/arrays.hpp"

#include <string>

#include "bridge/py.hpp"

namespace bridge {

namespace {

// The element kind of a buffer format of one native item ("d", "=q", "<f", "?", "O"...).
char kind_of(const char *format) {
    if (format == nullptr) {
        return 'u'; // unsigned bytes
    }
    std::string f = format;
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) {
        f.erase(0, 1);
    }
    if (f.size() != 1) {
        return 0;
    }
    switch (f[0]) {
    case 'e':
    case 'f':
    case 'd':
        return 'f';
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
        return 'i';
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
        return 'u';
    case '?':
        return 'b';
    case 'O':
        return 'O';
    default:
        return 0;
    }
}

} // namespace

std::unique_ptr<ArrayBuffer> ArrayBuffer::of(py::handle array, bool writable) {
    if (!PyObject_CheckBuffer(array.ptr())) {
        return nullptr;
    }
    auto buffer = std::unique_ptr<ArrayBuffer>(new ArrayBuffer());
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array.ptr(), &buffer->view_, flags) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    buffer->held_ = true;
    buffer->kind_ = kind_of(buffer->view_.format);
    return buffer;
}

ArrayBuffer::~ArrayBuffer() {
    if (held_) {
        PyBuffer_Release(&view_);
    }
}

std::unique_ptr<ArrayView> ArrayView::of(py::handle array) {
    std::unique_ptr<ArrayBuffer> buffer = ArrayBuffer::of(array);
    if (!buffer || buffer->ndim() != 1 ||
        (buffer->shape(0) > 1 &&
         buffer->stride(0) != static_cast<std::ptrdiff_t>(buffer->itemsize()))) {
        return nullptr;
    }
    std::unique_ptr<ArrayView> out(new ArrayView());
    const std::size_t size = buffer->itemsize();
    switch (buffer->kind()) {
    case 'f':
        if (size != 8) {
            return nullptr;
        }
        out->kind_ = Kind::Float64;
        break;
    case 'i':
        if (size != 8) {
            return nullptr;
        }
        out->kind_ = Kind::Int64;
        break;
    case 'b':
        out->kind_ = Kind::Bool;
        break;
    case 'O':
        out->kind_ = Kind::Object;
        break;
    default:
        return nullptr;
    }
    out->array_ = py::reinterpret_borrow<py::object>(array);
    out->buffer_ = std::move(buffer);
    return out;
}

std::unique_ptr<ArrayView> ArrayView::values_of(py::handle values) {
    py::object np = import_module("numpy");
    py::object array = np.attr("asarray")(values);
    py::object dtype = array.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    const auto itemsize = py::int_(dtype.attr("itemsize")).cast<long>();
    // Narrower integers hold the same numbers as int64. Narrower floats are left alone: NumPy
    // and pandas compute their statistics in their own precision.
    if ((kind == "i" || kind == "u") && itemsize < 8) {
        array = array.attr("astype")("int64");
    }
    if (!py::bool_(array.attr("flags").attr("c_contiguous"))) {
        array = np.attr("ascontiguousarray")(array);
    }
    return of(array);
}

std::optional<NumberBuffer> NumberBuffer::of(py::handle array) {
    std::unique_ptr<ArrayBuffer> buffer = ArrayBuffer::of(array);
    if (!buffer || buffer->ndim() != 1 ||
        (buffer->shape(0) > 1 &&
         buffer->stride(0) != static_cast<std::ptrdiff_t>(buffer->itemsize()))) {
        return std::nullopt;
    }
    const std::size_t size = buffer->itemsize();
    std::optional<Kind> kind;
    switch (buffer->kind()) {
    case 'b':
        if (size == 1) {
            kind = Kind::Bool;
        }
        break;
    case 'i':
        kind = size == 1   ? std::optional(Kind::I8)
               : size == 2 ? std::optional(Kind::I16)
               : size == 4 ? std::optional(Kind::I32)
               : size == 8 ? std::optional(Kind::I64)
                           : std::nullopt;
        break;
    case 'u':
        kind = size == 1   ? std::optional(Kind::U8)
               : size == 2 ? std::optional(Kind::U16)
               : size == 4 ? std::optional(Kind::U32)
               : size == 8 ? std::optional(Kind::U64)
                           : std::nullopt;
        break;
    case 'f':
        kind = size == 4   ? std::optional(Kind::F32)
               : size == 8 ? std::optional(Kind::F64)
                           : std::nullopt;
        break;
    default:
        break;
    }
    if (!kind) {
        return std::nullopt;
    }
    return NumberBuffer(std::move(buffer), *kind);
}

} // namespace bridge
