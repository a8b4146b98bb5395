// tamrix_helmsy.core.store: the attribute store handed along the steps of a pipeline.
//
// Steps exchange values by plain attribute syntax on the store. A name the store lacks is looked
// up in its parent store, while writes and deletes stay local. The store answers to the
// lower-cased name of its pipeline with itself. Pickled states leave out the heavy objects named
// in NO_PICKLE_ITEMS (models and datasets are rebuilt, never stored) and carry the parent along.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::store {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kClassDoc = "A very basic store implementation\n"
                                  "\n"
                                  "    Presently an in-memory store.\n"
                                  "    ";
constexpr const char *kSetDefaultDoc =
    "Set default value for a given field if not present\n"
    "\n"
    "        :param field: String, name of field.\n"
    "        :param default_value: Any, value if field not already present.\n"
    "        ";
constexpr const char *kSetPipelineDoc = "Associate a pipeline with this store by name";
constexpr const char *kSetAttrDoc = "Store an attribute in the data store";
constexpr const char *kGetAttrDoc =
    "Get an attribute from the data store or this store if the name matches.\n"
    "\n"
    "        :param name: Str name of the attribute to get.\n"
    "        :returns: Object stored against this name.\n"
    "        :raises: AttributeError if `name` is missing.\n"
    "        ";
constexpr const char *kGetDoc =
    "Get a value from the store, if not present, then the default value is returned";
constexpr const char *kDelAttrDoc = "Remove an item from the store\n"
                                    "\n"
                                    "        >>> s = Store()\n"
                                    "        >>> s.data = [1, 2, 3]\n"
                                    "        >>> del s.data\n"
                                    "        ";
constexpr const char *kGetStateDoc = "Get the store's content for pickling to the db";
constexpr const char *kSetStateDoc = "Restore the store's state from the db";

// The instance's own attribute dictionary, read without going through attribute lookup so
// that the fallback below never recurses, even on an instance whose state is not restored yet.
py::dict instance_dict(py::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (d == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(d);
}

py::object dict_value(const py::dict &d, const char *key) {
    PyObject *value = PyDict_GetItemString(d.ptr(), key); // borrowed, never raises
    return value == nullptr ? py::object() : py::reinterpret_borrow<py::object>(value);
}

// Raises AttributeError(name) whose context is the KeyError of the failed value look-up, as if
// raised while handling that KeyError (which itself chains to whatever the caller handles).
[[noreturn]] void raise_missing(py::handle name) {
    py::object key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
    PyObject *handled = PyErr_GetHandledException();
    if (handled != nullptr && handled != Py_None) {
        PyException_SetContext(key_error.ptr(), handled);
    } else {
        Py_XDECREF(handled);
    }
    py::object attribute_error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(name);
    PyException_SetContext(attribute_error.ptr(), key_error.release().ptr());
    PyErr_Restore(Py_NewRef(PyExc_AttributeError), attribute_error.release().ptr(), nullptr);
    throw py::error_already_set();
}

void generic_setattr(py::handle self, const char *name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// Steps taken after the ordinary lookup failed: pipeline name, own values, parent chain.
py::object lookup_fallback(py::object self, py::object name) {
    py::dict d = instance_dict(self);
    py::object pipeline_name = dict_value(d, "_pipeline_name");
    if (pipeline_name && !pipeline_name.is_none() && name.equal(pipeline_name)) {
        return self;
    }
    py::object db = dict_value(d, "_db");
    if (db) {
        if (PyDict_CheckExact(db.ptr())) {
            PyObject *value = PyDict_GetItemWithError(db.ptr(), name.ptr());
            if (value != nullptr) {
                return py::reinterpret_borrow<py::object>(value);
            }
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        } else {
            try {
                return db[name];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_KeyError)) {
                    throw;
                }
            }
        }
    }
    py::object parent = dict_value(d, "_parent_store");
    if (parent) {
        int has_parent = PyObject_IsTrue(parent.ptr());
        if (has_parent < 0) {
            throw py::error_already_set();
        }
        if (has_parent == 1) {
            return py::getattr(parent, name);
        }
    }
    raise_missing(name);
}

} // namespace

void init(bridge::Module &m) {
    bridge::postpone_annotations(m);

    py::set no_pickle;
    for (const char *name : {"model", "dataset", "repaired_datasets"}) {
        no_pickle.add(py::str(name));
    }
    m.attr("NO_PICKLE_ITEMS") = no_pickle;
    // Read afresh at every pickling so that names added at run time count too.
    py::dict module_ns = m.attr("__dict__");

    ClassDef("Store")
        .doc(kClassDoc)
        .method(Function("__init__", "self, parent_store: Store | None = None")
                    .impl([](py::object self, py::object parent_store) {
                        generic_setattr(self, "_db", py::dict());
                        generic_setattr(self, "_parent_store", parent_store);
                        generic_setattr(self, "_pipeline_name", py::none());
                    }))
        .method(Function("set_default", "self, field, default_value")
                    .doc(kSetDefaultDoc)
                    .impl([](py::object self, py::object field, py::object default_value) {
                        try {
                            py::getattr(self, field);
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_AttributeError)) {
                                throw;
                            }
                            py::setattr(self, field, default_value);
                        }
                    }))
        .method(Function("set_pipeline", "self, pipeline: Pipeline")
                    .doc(kSetPipelineDoc)
                    .impl([](py::object self, py::object pipeline) {
                        py::object lowered = pipeline.attr("name").attr("lower")();
                        py::setattr(self, "_pipeline_name", lowered);
                    }))
        .method(Function("__setattr__", "self, name: str, value: object")
                    .returns("None")
                    .doc(kSetAttrDoc)
                    .impl([](py::object self, py::object name, py::object value) {
                        if (name.equal(py::str("_pipeline_name"))) {
                            if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
                                throw py::error_already_set();
                            }
                            return;
                        }
                        py::object db = self.attr("_db");
                        if (PyObject_SetItem(db.ptr(), name.ptr(), value.ptr()) != 0) {
                            throw py::error_already_set();
                        }
                    }))
        .method(
            Function("__getattr__", "self, name: str")
                .returns("object")
                .doc(kGetAttrDoc)
                .impl([](py::object self, py::object name) { return lookup_fallback(self, name); }))
        .method(Function("get", "self, name: str, default: object")
                    .returns("object")
                    .doc(kGetDoc)
                    .impl([](py::object self, py::object name, py::object default_value) {
                        return bridge::builtin("getattr")(self, name, default_value);
                    }))
        .method(Function("__delattr__", "self, name: str")
                    .returns("None")
                    .doc(kDelAttrDoc)
                    .impl([](py::object self, py::object name) {
                        py::object db = self.attr("_db");
                        if (PyObject_DelItem(db.ptr(), name.ptr()) == 0) {
                            return;
                        }
                        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                            throw py::error_already_set();
                        }
                        PyErr_Clear();
                        raise_missing(name);
                    }))
        .method(Function("__getstate__", "self")
                    .returns("dict")
                    .doc(kGetStateDoc)
                    .impl([module_ns](py::object self) {
                        py::object excluded = module_ns["NO_PICKLE_ITEMS"];
                        py::dict kept;
                        py::object db = self.attr("_db");
                        for (py::handle item : db.attr("items")()) {
                            py::object key = item[py::int_(0)];
                            int hidden = PySequence_Contains(excluded.ptr(), key.ptr());
                            if (hidden < 0) {
                                throw py::error_already_set();
                            }
                            if (hidden == 0) {
                                kept[key] = item[py::int_(1)];
                            }
                        }
                        py::dict state;
                        state["_db"] = kept;
                        state["_pipeline_name"] = self.attr("_pipeline_name");
                        state["_parent_store"] = self.attr("_parent_store");
                        return state;
                    }))
        .method(Function("__setstate__", "self, state: dict")
                    .doc(kSetStateDoc)
                    .impl([](py::object self, py::object state) {
                        py::object d = bridge::builtin("getattr")(self, "__dict__", py::none());
                        if (PyDict_Check(d.ptr())) {
                            d.attr("update")(state);
                        }
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.store",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::store
