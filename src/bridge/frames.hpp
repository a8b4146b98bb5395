// What the interpreter keeps of a running frame beyond its public interface: the fast-locals
// slots and the dict that `f_locals` copies them into. The code scanner's tracer reads a user
// frame's variables here on every line event instead of copying them into that dict (which
// costs a dict write per variable). The layout is CPython 3.11's own.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace bridge::frames {

// Reads every slot of the frame's fast locals at once into `values`, in `co_localsplusnames`
// order, as `f_locals` shows them: borrowed values, the contents of a cell, nullptr for an
// unbound variable and for a slot that `f_locals` leaves out (a free variable of code that is
// not optimised, such as a class body). Returns the number of slots written: at most
// `capacity`, 0 before the frame has set its locals up.
int read_slots(PyFrameObject *frame, PyObject **values, int capacity);

// The code and globals of the frame that `frame` returns into (the frame `f_back` names), both
// borrowed, read without making that frame's frame object; false when there is none.
bool caller_code(PyFrameObject *frame, PyObject **code, PyObject **globals);

// The dict that the fast locals were last copied into (the namespace itself for a module or
// class body), borrowed; nullptr when `f_locals` has never been read.
PyObject *locals_dict(PyFrameObject *frame);

} // namespace bridge::frames
