// Native mutexes for state that every thread running Python code shares (the code scanner's
// registries, taken from the trace function on every traced thread).
//
// A thread that blocks on a native mutex while it holds the interpreter lock deadlocks against
// the owner as soon as the owner runs Python code (which needs the interpreter lock back). So a
// `MutexLock` tries the mutex first and, when another thread owns it, waits with the
// interpreter lock released. Taking a plain mutex that the calling thread already owns raises
// RuntimeError instead of hanging.
#pragma once

#include "bridge/api.hpp"

namespace bridge {

namespace py = pybind11;

// A new mutex owned by the returned object (keep it as an attribute of the object it guards).
// A recursive mutex may be taken again by the thread that owns it.
py::object make_mutex(bool recursive = false);

// Holds a mutex made by `make_mutex` for one scope. Construct it with the interpreter lock held.
class MutexLock {
public:
    explicit MutexLock(py::handle mutex);
    ~MutexLock();
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    py::object holder_; // keeps the mutex alive while it is held
    void *state_;
};

} // namespace bridge
