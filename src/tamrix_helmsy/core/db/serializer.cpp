// tamrix_helmsy.core.db.serializer: strict JSON text for the JSON columns of the library
// database. NaN and the infinities become the strings "nan", "inf" and "-inf" (database JSON
// types refuse the non-standard tokens), NumPy scalars plain numbers and data classes objects.
// The engine database writes its JSON columns with the same code (`init_serializer`).
#include <Python.h>

#include <cmath>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::core::db {

using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// Keeps the host's recursion limit for deep values and refuses values that contain themselves.
class WalkGuard {
public:
    WalkGuard(std::vector<PyObject *> &path, PyObject *obj) : path_(path) {
        for (PyObject *seen : path_) {
            if (seen == obj) {
                bridge::raise_value_error("Circular reference detected");
            }
        }
        if (Py_EnterRecursiveCall(" while walking a JSON value") != 0) {
            throw py::error_already_set();
        }
        path_.push_back(obj);
    }
    ~WalkGuard() {
        path_.pop_back();
        Py_LeaveRecursiveCall();
    }
    WalkGuard(const WalkGuard &) = delete;
    WalkGuard &operator=(const WalkGuard &) = delete;

private:
    std::vector<PyObject *> &path_;
};

const char *non_finite_name(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// JSON member names are text. Keys the writer turns into names itself (text, integers, finite
// floats, booleans, None) stay as they are; any other key (a NumPy integer column label, the
// tuple label of a column under a MultiIndex, a non-finite float) is written as its text rather
// than failing the whole value.
py::object member_key(py::handle key) {
    PyObject *k = key.ptr();
    if (PyUnicode_Check(k) || PyLong_Check(k) || k == Py_None) {
        return py::reinterpret_borrow<py::object>(key);
    }
    if (PyFloat_Check(k)) {
        const double v = PyFloat_AsDouble(k);
        return std::isfinite(v) ? py::reinterpret_borrow<py::object>(key)
                                : py::object(py::str(non_finite_name(v)));
    }
    if (py::isinstance(key, bridge::import_attr("numpy", "integer"))) {
        return py::str(py::int_(py::reinterpret_borrow<py::object>(key)));
    }
    return py::str(key);
}

py::object walk(py::handle obj, std::vector<PyObject *> &path, NonFinite mode) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        WalkGuard guard(path, obj.ptr());
        py::list out;
        for (py::handle item : obj) {
            out.append(walk(item, path, mode));
        }
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        WalkGuard guard(path, obj.ptr());
        py::dict out;
        // Iterate the mapping itself, so subclasses give their own order.
        for (py::handle key : obj) {
            out[member_key(key)] = walk(obj[key], path, mode);
        }
        return out;
    }
    if (PyFloat_Check(obj.ptr())) {
        const double v = PyFloat_AsDouble(obj.ptr());
        if (std::isnan(v) || std::isinf(v)) {
            if (mode == NonFinite::Null) {
                return py::none();
            }
            return py::str(non_finite_name(v));
        }
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object walk_object_for_floats(py::object obj) {
    return replace_non_finite(obj, NonFinite::Named);
}

py::object substitute_named_floats(py::object obj) {
    return walk_object_for_floats(bridge::import_attr("copy", "deepcopy")(obj));
}

} // namespace

py::object replace_non_finite(py::handle obj, NonFinite mode) {
    std::vector<PyObject *> path;
    return walk(obj, path, mode);
}

void init_serializer(bridge::Module &m, const char *doc) {
    m.attr("__doc__") = doc;
    bridge::import_names(m, "json", {"JSONEncoder"});
    bridge::import_names(m, "typing", {"Any"});

    auto encoder = std::make_shared<py::object>();
    *encoder =
        ClassDef("NumpyJsonEncoder")
            .bases("JSONEncoder")
            .doc("Extend default JSON behaviour to support numpy values")
            .method(Function("default", "self, o").impl([encoder](py::object self, py::object o) {
                if (py::isinstance(o, bridge::import_attr("numpy", "integer"))) {
                    return py::object(py::int_(o));
                }
                if (py::isinstance(o, bridge::import_attr("numpy", "floating"))) {
                    return py::object(py::float_(o));
                }
                if (!PyType_Check(o.ptr()) &&
                    bridge::import_attr("dataclasses", "is_dataclass")(o).cast<bool>()) {
                    return py::object(o.attr("__dict__"));
                }
                return bridge::super_attr(*encoder, self, "default")(o);
            }))
            .build(m);

    bridge::def(m, Function("_walk_object_for_floats", "obj: Any")
                       .returns("Any")
                       .doc("Replace NaN and the infinities by their names, rebuilding "
                            "sequences as lists and mappings as plain dicts")
                       .impl(&walk_object_for_floats));
    bridge::def(m, Function("substitute_named_floats", "obj: Any")
                       .returns("Any")
                       .doc("A copy of obj whose NaN and infinite floats are strings")
                       .impl(&substitute_named_floats));
    bridge::def(m, Function("json_serializer", "obj: Any")
                       .returns("str")
                       .doc("Serialise a value for a JSON column as strict JSON")
                       .impl([encoder](py::object obj) {
                           return bridge::import_attr("json", "dumps")(substitute_named_floats(obj),
                                                                       "cls"_a = *encoder,
                                                                       "allow_nan"_a = false);
                       }));
}

namespace serializer {

void init(bridge::Module &m) {
    init_serializer(m, "Strict JSON writing for the JSON columns of the library database");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.serializer",
                                               bridge::ModuleKind::Module, &init};

} // namespace serializer

} // namespace tamrix_helmsy::core::db
