// Interpreter plumbing shared by every module file: cached imports and raising Python errors.
#pragma once

#include "bridge/api.hpp"

#include <string>
#include <vector>

namespace bridge {

namespace py = pybind11;

// `from module import attr`, cached for the life of the process. Imports happen on first use,
// so a module pays for pandas or SQLAlchemy only when it really needs them.
py::object import_attr(const std::string &module, const std::string &attr);

// `import module`, cached the same way.
py::object import_module(const std::string &module);

// Raises `exc_type(message)` as a Python exception from C++.
[[noreturn]] void raise(py::handle exc_type, const std::string &message);
// Raises `exc_type(message)` with `cause` as its cause, as `raise ... from cause` does.
[[noreturn]] void raise_from(py::handle exc_type, const std::string &message, py::handle cause);
// Raises `exc_type(message)` with `context` as its context, as an error raised while `context`
// was being handled.
[[noreturn]] void raise_during(py::handle exc_type, const std::string &message, py::handle context);
[[noreturn]] void raise_value_error(const std::string &message);
[[noreturn]] void raise_type_error(const std::string &message);

// Whether a caught error is the operator's interruption (Ctrl-C): any KeyboardInterrupt,
// unless the process has declared with `interrupts_come_from_user_code` that the operator's
// Ctrl-C is answered elsewhere (the supervised editor daemon, whose supervisor takes it), so a
// KeyboardInterrupt there can only come from the user's code that raised it. The decision never
// rests on the SIGINT disposition, which a process may inherit (a job started in the
// background ignores SIGINT).
bool is_operator_interrupt(py::error_already_set &error);

// Declares for the rest of the process that every KeyboardInterrupt is the user's code's own.
void interrupts_come_from_user_code();

// bool(obj), with the host's truth rules; an error of __bool__ propagates.
bool truthy(py::handle obj);

// bool(a <op> b) with the host's rich comparison (op is Py_LT, Py_EQ, ...), as a condition
// reads it: no identity shortcut, so NaN == NaN is false.
bool compare(py::handle a, py::handle b, int op);

// str(obj) and repr(obj) as std::string.
std::string str(py::handle obj);
std::string repr(py::handle obj);

// fn(*args) and fn(*args, **kwargs).
py::object call(py::handle fn, py::handle args);
py::object call(py::handle fn, py::handle args, py::handle kwargs);

// The builtins: `bridge::builtin("len")`.
py::object builtin(const char *name);

// `a, b, ... = iterable` for `n` names: the items, or the host's ValueError for another count.
std::vector<py::object> unpack(py::handle iterable, std::size_t n);

// target[key] = value for a container that a Python caller holds in a variable. pandas takes a
// frame whose reference count is as low as a temporary's for a chained assignment and warns; a
// C++ holder counts one reference fewer than a Python frame's variable and stack, so one more is
// held for the call.
void set_item(py::handle target, py::handle key, py::handle value);

// An attribute name made into an interned Python string on first use and kept, for lookups on
// hot paths: `static const bridge::Name kFrames{"_frames"}; self.attr(kFrames)`. Safe to define
// at namespace scope (nothing is made before the interpreter runs); used with the GIL held.
class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    operator py::handle() const {
        if (object_ == nullptr) {
            object_ = PyUnicode_InternFromString(text_);
            if (object_ == nullptr) {
                throw py::error_already_set();
            }
        }
        return object_;
    }

private:
    const char *text_;
    mutable PyObject *object_ = nullptr;
};

} // namespace bridge
