// The interpreter's private frame layout is read here alone, in a file built without the
// precompiled header (the layout needs Py_BUILD_CORE defined before the interpreter's headers).
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>

#include <algorithm>

#include "bridge/frames.hpp"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "bridge/frames.cpp reads CPython 3.11's frame layout"
#endif

namespace bridge::frames {

int read_slots(PyFrameObject *frame, PyObject **values, int capacity) {
    _PyInterpreterFrame *data = frame->f_frame;
    if (data == nullptr || data->stacktop == 0) {
        return 0;
    }
    PyCodeObject *code = data->f_code;
    const int count = std::min(code->co_nlocalsplus, capacity);
    PyObject *const *slots = _PyFrame_GetLocalsArray(data);
    const bool optimized = (code->co_flags & CO_OPTIMIZED) != 0;
    for (int i = 0; i < count; ++i) {
        const _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
        PyObject *value = slots[i];
        // As `f_locals` reads them: a free variable is a cell; a cell variable is a cell once
        // its MAKE_CELL ran (before that an argument's slot holds the argument itself).
        if (value != nullptr && (kind & (CO_FAST_FREE | CO_FAST_CELL))) {
            if ((kind & CO_FAST_FREE) && !optimized) {
                value = nullptr;
            } else if (PyCell_Check(value)) {
                value = PyCell_GET(value);
            }
        }
        values[i] = value;
    }
    return count;
}

bool caller_code(PyFrameObject *frame, PyObject **code, PyObject **globals) {
    _PyInterpreterFrame *previous = nullptr;
    if (frame->f_back != nullptr) {
        previous = frame->f_back->f_frame;
    } else if (frame->f_frame != nullptr) {
        previous = frame->f_frame->previous;
        while (previous != nullptr && _PyFrame_IsIncomplete(previous)) {
            previous = previous->previous;
        }
    }
    if (previous == nullptr) {
        return false;
    }
    *code = reinterpret_cast<PyObject *>(previous->f_code);
    *globals = previous->f_globals;
    return true;
}

PyObject *locals_dict(PyFrameObject *frame) {
    return frame->f_frame == nullptr ? nullptr : frame->f_frame->f_locals;
}

} // namespace bridge::frames
