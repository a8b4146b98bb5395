"""The least any trace hook costs, for the tracer benchmarks: a C-level trace function that does
nothing, built on first use with the system's C compiler into a temporary folder and installed
through `PyEval_SetTrace` by ctypes.

With any trace function installed, the interpreter runs every frame unspecialised and makes a
frame object for each call; what the hook does on top is the tracer's own cost. Two hooks:

- "all lines": returns at once on every event, so every line of every frame is an event;
- "user lines": as the scanner does, it switches line events off in every frame of code that was
  not compiled from text ("<string>", the scanned script), and returns at once otherwise.

    with trace_floor("user lines"):
        exec(code, namespace)
"""

import contextlib
import ctypes
import os
import subprocess
import sysconfig
import tempfile

SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

static Py_ssize_t lines_offset = -1;

static int all_lines(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    return 0;
}

static int user_lines(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    if (what == PyTrace_CALL) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        int text = PyUnicode_CompareWithASCIIString(code->co_filename, "<string>") == 0;
        Py_DECREF(code);
        if (!text) {
            *((char *)frame + lines_offset) = 0;
        }
    }
    return 0;
}

int floor_install(int mode) {
    if (lines_offset < 0) {
        PyObject *descriptor = PyDict_GetItemString(PyFrame_Type.tp_dict, "f_trace_lines");
        if (descriptor == NULL || Py_TYPE(descriptor) != &PyMemberDescr_Type) {
            return -1;
        }
        lines_offset = ((PyMemberDescrObject *)descriptor)->d_member->offset;
    }
    PyEval_SetTrace(mode == 0 ? all_lines : user_lines, NULL);
    return 0;
}

void floor_remove(void) { PyEval_SetTrace(NULL, NULL); }
"""

_library = None


def _build():
    global _library
    if _library is None:
        folder = tempfile.mkdtemp(prefix="trace_floor_")
        source = os.path.join(folder, "floor.c")
        target = os.path.join(folder, "floor.so")
        with open(source, "w") as out:
            out.write(SOURCE)
        compiler = os.environ.get("CC", "cc")
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
                        source, "-o", target], check=True, capture_output=True)
        _library = ctypes.PyDLL(target)  # called with the interpreter lock held
        _library.floor_install.argtypes = [ctypes.c_int]
        _library.floor_install.restype = ctypes.c_int
    return _library


MODES = {"all lines": 0, "user lines": 1}


@contextlib.contextmanager
def trace_floor(mode="user lines"):
    """The do-nothing hook installed on this thread for the `with` block."""
    library = _build()
    if library.floor_install(MODES[mode]) != 0:
        raise RuntimeError("the frame type has no plain f_trace_lines member")
    try:
        yield
    finally:
        library.floor_remove()
