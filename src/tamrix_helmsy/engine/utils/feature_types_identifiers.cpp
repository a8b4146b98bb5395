// tamrix_helmsy.engine.utils.feature_types_identifiers: predicates that tell what a collection
// of values holds: a set of identifiers (integer ids, UUIDs, SHA-512 or SHA-256 digests) or a
// collection of dates.
//
// Digests are matched over the whole text (a digest followed by other text is no digest, and a
// SHA-512 digest is no SHA-256 one), and a value that is not text is no digest, so a column of
// floats is simply no identifier column. Object arrays (and series whose values are objects)
// are judged by their elements, not by the array's type.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::feature_types_identifiers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.utils.feature_types_identifiers";
constexpr const char *kSha512 = "[0-9a-f]{128}";
constexpr const char *kSha256 = "[0-9a-f]{64}";

bool instance_of(py::handle value, py::handle type) {
    const int answer = PyObject_IsInstance(value.ptr(), type.ptr());
    if (answer < 0) {
        throw py::error_already_set();
    }
    return answer == 1;
}

Py_ssize_t length(py::handle iterable) {
    const Py_ssize_t size = PyObject_Size(iterable.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

bool not_empty(py::handle iterable) { return length(iterable) != 0; }

bool all_unique(py::handle iterable) {
    return PyObject_Size(py::set(py::iter(iterable)).ptr()) == length(iterable);
}

// A wrapper of `func` that answers False without calling it when `test` fails; it carries the
// wrapped function's name and docstring.
py::object guarded(py::handle m, py::object func, bool (*test)(py::handle)) {
    py::object wrapper = Function("wrapper", "iterable")
                             .impl([func, test](py::object iterable) -> py::object {
                                 if (!test(iterable)) {
                                     return py::bool_(false);
                                 }
                                 return func(iterable);
                             })
                             .build(m);
    return bridge::import_attr("functools", "update_wrapper")(wrapper, func);
}

bool is_series_or_array(py::handle value) {
    return instance_of(value, bridge::import_attr("numpy", "ndarray")) ||
           instance_of(value, bridge::import_attr("pandas", "Series"));
}

bool integer_ids(py::handle iterable) {
    if (is_series_or_array(iterable)) {
        const std::string dtype = bridge::str(iterable.attr("dtype"));
        if (dtype == "int16" || dtype == "int32" || dtype == "int64") {
            return true;
        }
    }
    for (py::handle element : iterable) {
        if (!PyLong_Check(element.ptr())) {
            return false;
        }
    }
    return true;
}

bool uuids(py::handle iterable) {
    py::object uuid_class = bridge::import_attr("uuid", "UUID");
    for (py::handle element : iterable) {
        if (instance_of(element, uuid_class)) {
            continue;
        }
        if (!PyUnicode_Check(element.ptr())) {
            return false;
        }
        try {
            uuid_class(element);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            return false;
        }
    }
    return true;
}

// Every element is text that the pattern matches whole.
bool pattern_match(py::handle iterable, py::handle pattern) {
    for (py::handle element : iterable) {
        if (!PyUnicode_Check(element.ptr()) || pattern.attr("fullmatch")(element).is_none()) {
            return false;
        }
    }
    return true;
}

bool digests(py::handle iterable, const char *pattern) {
    return pattern_match(iterable, bridge::import_attr("re", "compile")(pattern));
}

// Whether the text parses as a date; False for text the parser refuses.
bool parses_as_date(py::handle text) {
    try {
        bridge::import_attr("dateutil.parser", "parse")(text);
        return true;
    } catch (py::error_already_set &error) {
        if (error.matches(bridge::import_attr("dateutil.parser", "ParserError")) ||
            error.matches(PyExc_OverflowError)) {
            return false;
        }
        throw;
    }
}

bool dates(py::handle iterable) {
    py::object np = bridge::import_module("numpy");
    py::object array;
    if (instance_of(iterable, np.attr("ndarray"))) {
        array = py::reinterpret_borrow<py::object>(iterable);
    } else if (instance_of(iterable, bridge::import_attr("pandas", "Series"))) {
        array = iterable.attr("to_numpy")();
    }
    if (array) {
        py::object dtype = array.attr("dtype");
        if (bridge::truthy(np.attr("issubdtype")(dtype, np.attr("datetime64")))) {
            return true;
        }
        if (!bridge::truthy(np.attr("issubdtype")(dtype, np.attr("object_")))) {
            return false;
        }
        // Objects: each one a date or datetime, a NumPy datetime, or text that parses as one.
        py::object date_class = bridge::import_attr("datetime", "date");
        py::object np_datetime = np.attr("datetime64");
        for (py::handle element : array) {
            if (instance_of(element, date_class) || instance_of(element, np_datetime)) {
                continue;
            }
            if (!PyUnicode_Check(element.ptr()) || !parses_as_date(element)) {
                return false;
            }
        }
        return true;
    }
    for (py::handle element : iterable) {
        if (!PyUnicode_Check(element.ptr()) || !parses_as_date(element)) {
            return false;
        }
    }
    return true;
}

py::object predicate(const char *name) { return bridge::import_module(kModule).attr(name); }

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Predicates telling whether a collection holds identifiers or dates.";
    bridge::import_names(m, "typing", {"Any", "Callable", "Collection", "Pattern"});
    m.attr("datetime_parse") = bridge::import_attr("dateutil.parser", "parse");

    bridge::def(m, Function("check_collection_not_null", "func: Callable")
                       .returns("Callable")
                       .doc("Decorator: the wrapped predicate answers False for an empty "
                            "collection without being called.")
                       .impl([](py::object func) {
                           return guarded(bridge::import_module(kModule), func, &not_empty);
                       }));
    bridge::def(m, Function("check_all_elements_unique", "func: Callable")
                       .returns("Callable")
                       .doc("Decorator: the wrapped predicate answers False for a collection "
                            "that holds a value twice without being called.")
                       .impl([](py::object func) {
                           return guarded(bridge::import_module(kModule), func, &all_unique);
                       }));
    bridge::def(m, Function("_pattern_match", "iterable: Collection, re_pattern: Pattern")
                       .returns("bool")
                       .doc("Whether every element is text that the pattern matches as a whole.")
                       .impl([](py::object iterable, py::object pattern) {
                           return pattern_match(iterable, pattern);
                       }));

    // The identifier predicates: not empty, then no value twice, then the test itself.
    struct Id {
        const char *name;
        const char *doc;
        bool (*test)(py::handle);
    };
    const Id ids[] = {
        {"is_integer_id", "Whether the collection is a set of integer ids.", &integer_ids},
        {"is_uuid", "Whether the collection is a set of UUIDs (objects or their text forms).",
         &uuids},
        {"is_sha_512", "Whether the collection is a set of SHA-512 hexadecimal digests.",
         [](py::handle it) { return digests(it, kSha512); }},
        {"is_sha_256", "Whether the collection is a set of SHA-256 hexadecimal digests.",
         [](py::handle it) { return digests(it, kSha256); }},
    };
    for (const Id &id : ids) {
        auto test = id.test;
        py::object plain = Function(id.name, "iterable: Collection")
                               .returns("bool")
                               .doc(id.doc)
                               .impl([test](py::object iterable) { return test(iterable); })
                               .build(m);
        m.attr(id.name) = guarded(m, guarded(m, plain, &all_unique), &not_empty);
    }
    bridge::def(m, Function("is_id", "iterable: Collection")
                       .returns("bool")
                       .doc("Whether the collection is a set of ids of any kind: integers, "
                            "UUIDs, SHA-512 or SHA-256 digests.")
                       .impl([](py::object iterable) {
                           for (const char *name :
                                {"is_integer_id", "is_uuid", "is_sha_512", "is_sha_256"}) {
                               if (bridge::truthy(predicate(name)(iterable))) {
                                   return true;
                               }
                           }
                           return false;
                       }));
    py::object plain_dates = Function("is_datetime", "iterable: Collection[Any]")
                                 .returns("bool")
                                 .doc("Whether the collection holds dates: a datetime array or "
                                      "series, or values that each are or parse as a date.")
                                 .impl([](py::object iterable) { return dates(iterable); })
                                 .build(m);
    m.attr("is_datetime") = guarded(m, plain_dates, &not_empty);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::feature_types_identifiers
