// tamrix_helmsy.engine.utils.cache_utils: a bounded mapping that forgets the entry used least
// recently.
//
// The recency order is the order of one insertion-ordered map: a use moves the key to the newest
// end and an eviction drops the first entry, both in constant time. Only the five primitive
// operations are defined here; `get`, membership, `pop`, `setdefault` and `update` come from the
// host's MutableMapping and go through them, so a hit of `get` or `in` refreshes the key as a
// lookup does.
#include "tamrix_helmsy/engine/utils/cache_utils_internal.hpp"

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::cache_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "A mapping of at most `maxlen` entries that drops the least recently used entry when a new "
    "key arrives at a full cache. Lookups, `get`, membership tests and `peek` all make the key "
    "the most recently used.";

// Moves `key` to the newest end, then returns its value; a missing key raises KeyError and
// leaves the order alone.
py::object lookup(py::object self, py::object key) {
    py::object d = self.attr("d");
    d.attr("move_to_end")(key);
    return d[key];
}

// The indexed write: a known key is refreshed, a new key first evicts the oldest entry of a
// full cache.
void store(py::handle self, py::handle key, py::handle value) {
    py::object d = self.attr("d");
    if (d.contains(key)) {
        d.attr("move_to_end")(key);
    } else if (py::int_(py::len(d)).equal(self.attr("_maxlen"))) {
        d.attr("popitem")("last"_a = false);
    }
    d[key] = value;
}

PyObject *lru_class = nullptr; // the LRUCache class, once the module is loaded

} // namespace

py::object lru_get(py::handle cache, py::handle key) {
    if (lru_class == nullptr ||
        Py_TYPE(cache.ptr()) != reinterpret_cast<PyTypeObject *>(lru_class)) {
        static PyObject *missing =
            PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
        py::object found = cache.attr("get")(key, py::handle(missing));
        return found.is(py::handle(missing)) ? py::object() : found;
    }
    static const bridge::Name kEntries{"d"};
    static const bridge::Name kMoveToEnd{"move_to_end"};
    py::object d = cache.attr(kEntries);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::object();
    }
    py::object value = py::reinterpret_borrow<py::object>(found);
    PyObject *moved = PyObject_CallMethodOneArg(d.ptr(), py::handle(kMoveToEnd).ptr(), key.ptr());
    if (moved == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(moved);
    return value;
}

void lru_set(py::handle cache, py::handle key, py::handle value) {
    if (lru_class == nullptr ||
        Py_TYPE(cache.ptr()) != reinterpret_cast<PyTypeObject *>(lru_class)) {
        cache[key] = value;
        return;
    }
    store(cache, key, value);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Bounded least-recently-used cache.";
    bridge::import_names(m, "collections", {"OrderedDict"});
    bridge::import_names(m, "collections.abc", {"Iterator", "Mapping", "MutableMapping"});
    bridge::import_names(m, "typing", {"Generic", "Optional", "TypeVar"});
    m.attr("KT") = bridge::eval_in(m, "TypeVar('KT')");
    m.attr("VT") = bridge::eval_in(m, "TypeVar('VT')");

    ClassDef("LRUCache")
        .bases("MutableMapping[KT, VT], Generic[KT, VT]")
        .doc(kDoc)
        .method(
            Function("__init__", "self, maxlen: int = 32, items: Optional[Mapping[KT, VT]] = None")
                .returns("None")
                .impl([](py::object self, py::object maxlen, py::object items) {
                    if (maxlen < py::int_(1)) {
                        bridge::raise_value_error("maxlen must be at least 1.");
                    }
                    self.attr("_maxlen") = maxlen;
                    self.attr("d") = bridge::import_attr("collections", "OrderedDict")();
                    if (items.is_none()) {
                        return;
                    }
                    if (py::int_(py::len(items)) > maxlen) {
                        bridge::raise_value_error("items must not exceed maxlen.");
                    }
                    for (py::handle key : items) {
                        self[key] = items[key];
                    }
                }))
        .property(Function("maxlen", "self")
                      .returns("int")
                      .doc("The capacity: the most entries the cache holds.")
                      .impl([](py::object self) { return self.attr("_maxlen"); }))
        .method(Function("__getitem__", "self, key: KT").returns("VT").impl(&lookup))
        .method(Function("__setitem__", "self, key: KT, value: VT")
                    .returns("None")
                    .impl([](py::object self, py::object key, py::object value) {
                        store(self, key, value);
                    }))
        .method(Function("__delitem__", "self, key: KT")
                    .returns("None")
                    .impl([](py::object self, py::object key) {
                        PyObject *d = self.attr("d").ptr();
                        if (PyObject_DelItem(d, key.ptr()) < 0) {
                            throw py::error_already_set();
                        }
                    }))
        .method(Function("__iter__", "self").returns("Iterator[KT]").impl([](py::object self) {
            return self.attr("d").attr("__iter__")();
        }))
        .method(Function("peek", "self, key: KT")
                    .returns("VT")
                    .doc("The value stored under `key`; like a lookup, it makes `key` the most "
                         "recently used.")
                    .impl(&lookup))
        .method(Function("clear", "self")
                    .returns("None")
                    .doc("Remove every entry.")
                    .impl([](py::object self) { self.attr("d").attr("clear")(); }))
        .method(Function("__len__", "self").returns("int").impl([](py::object self) {
            return py::len(self.attr("d"));
        }))
        .build(m);
    lru_class = py::object(m.attr("LRUCache")).release().ptr();
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.cache_utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::cache_utils
