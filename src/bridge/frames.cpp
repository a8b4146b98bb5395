// The interpreter's private frame layout is read here alone, in a file built without the
// precompiled header (the layout needs Py_BUILD_CORE defined before the interpreter's headers).
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>

#include "bridge/frames.hpp"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "bridge/frames.cpp reads CPython 3.11's frame layout"
#endif

namespace bridge::frames {

FastLocals fast_locals(PyFrameObject *frame) {
    _PyInterpreterFrame *data = frame->f_frame;
    if (data == nullptr || data->stacktop == 0) {
        return {}; // the locals are not set up yet: every variable reads as unbound
    }
    return FastLocals{_PyFrame_GetLocalsArray(data), data->f_code->co_nlocalsplus};
}

PyObject *slot_value(PyCodeObject *code, const FastLocals &locals, int index) {
    if (index < 0 || index >= locals.count) {
        return nullptr;
    }
    const _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, index);
    if ((kind & CO_FAST_FREE) && !(code->co_flags & CO_OPTIMIZED)) {
        return nullptr;
    }
    PyObject *value = locals.slots[index];
    if (value == nullptr) {
        return nullptr;
    }
    // As `f_locals` reads them: a free variable is a cell; a cell variable is a cell once its
    // MAKE_CELL ran (before that an argument's slot holds the argument itself).
    if ((kind & (CO_FAST_FREE | CO_FAST_CELL)) && PyCell_Check(value)) {
        return PyCell_GET(value);
    }
    return value;
}

PyObject *locals_dict(PyFrameObject *frame) {
    return frame->f_frame == nullptr ? nullptr : frame->f_frame->f_locals;
}

} // namespace bridge::frames
