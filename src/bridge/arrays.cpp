#include "bridge/arrays.hpp"

#include <string>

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

} // namespace bridge
