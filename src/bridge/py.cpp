#include "bridge/py.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <map>
#include <utility>

namespace bridge {

namespace {

// pybind11's object layer (what module files include) declares a few helpers that only
// <pybind11/pybind11.h> defines. Taking their address here emits one definition for the whole
// module.
[[gnu::used]] auto *const kEmitQualifiedTypeName = &py::detail::get_fully_qualified_tp_name;

// Held as leaked references: the cached objects must outlive interpreter shutdown ordering.
std::map<std::pair<std::string, std::string>, PyObject *> &cache() {
    static auto *entries = new std::map<std::pair<std::string, std::string>, PyObject *>();
    return *entries;
}

} // namespace

py::object import_attr(const std::string &module, const std::string &attr) {
    auto key = std::make_pair(module, attr);
    auto it = cache().find(key);
    if (it != cache().end()) {
        return py::reinterpret_borrow<py::object>(it->second);
    }
    py::object value = py::module_::import(module.c_str());
    if (!attr.empty()) {
        value = value.attr(attr.c_str());
    }
    cache()[key] = value.inc_ref().ptr();
    return value;
}

py::object import_module(const std::string &module) { return import_attr(module, ""); }

void raise(py::handle exc_type, const std::string &message) {
    PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise_from(py::handle exc_type, const std::string &message, py::handle cause) {
    py::object error = py::reinterpret_borrow<py::object>(exc_type)(message);
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyErr_SetObject(exc_type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_during(py::handle exc_type, const std::string &message, py::handle context) {
    py::object error = py::reinterpret_borrow<py::object>(exc_type)(message);
    PyErr_SetObject(exc_type.ptr(), error.ptr());
    // Set after raising: raising replaces the context with the error handled at that moment.
    PyException_SetContext(error.ptr(),
                           py::reinterpret_borrow<py::object>(context).release().ptr());
    throw py::error_already_set();
}

void raise_value_error(const std::string &message) { raise(PyExc_ValueError, message); }
void raise_type_error(const std::string &message) { raise(PyExc_TypeError, message); }

namespace {
std::atomic<bool> user_code_interrupts{false};
} // namespace

bool is_operator_interrupt(py::error_already_set &error) {
    return !user_code_interrupts.load(std::memory_order_relaxed) &&
           error.matches(PyExc_KeyboardInterrupt);
}

void interrupts_come_from_user_code() {
    user_code_interrupts.store(true, std::memory_order_relaxed);
}

bool truthy(py::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return truthy(py::reinterpret_steal<py::object>(result));
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

py::object call(py::handle fn, py::handle args) {
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

void set_item(py::handle target, py::handle key, py::handle value) {
    py::object held = py::reinterpret_borrow<py::object>(target);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object builtin(const char *name) {
    return py::reinterpret_borrow<py::object>(py::module_::import("builtins").attr(name));
}

std::vector<py::object> unpack(py::handle iterable, std::size_t n) {
    py::list items = builtin("list")(iterable);
    const std::size_t got = py::len(items);
    if (got > n) {
        raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (got < n) {
        raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(got) + ")");
    }
    std::vector<py::object> out;
    out.reserve(n);
    for (py::handle item : items) {
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return out;
}

} // namespace bridge
