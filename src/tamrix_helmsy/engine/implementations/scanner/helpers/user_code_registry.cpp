// tamrix_helmsy.engine.implementations.scanner.helpers.user_code_registry: whether a frame runs
// the user's own code rather than the interpreter's, the standard library's or an installed
// package's, decided once per file name and remembered.
//
// Folder tests compare whole path components: a skip path /opt/pkgs covers /opt/pkgs/a.py but
// not /opt/pkgs-extra/a.py, and the temporary folder /tmp does not cover /tmpdata. The decision
// cache is guarded by a native re-entrant mutex, waited for without the interpreter lock.
#include <string>

#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::user_code_registry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

PyObject *registry_class = nullptr;
const bridge::Name kCache{"_user_code_cache"};
const bridge::Name kLock{"_lock"};
const bridge::Name kSkipPaths{"_skip_module_paths"};
PyObject *constants_class = nullptr; // FrameConstants

py::object constant(const char *name) {
    return py::reinterpret_borrow<py::object>(constants_class).attr(name);
}

} // namespace

// Whether `name` is the folder `folder` or lies below it. A folder written with a trailing
// separator names the same folder; an empty text names none.
bool under_folder(py::handle name, py::handle folder) {
    if (!PyUnicode_Check(folder.ptr())) {
        bridge::raise_type_error("a skip path must be text, not " + bridge::repr(folder));
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(folder.ptr());
    while (length > 1 && PyUnicode_READ_CHAR(folder.ptr(), length - 1) == '/') {
        --length;
    }
    if (length == 0 || PyUnicode_GET_LENGTH(name.ptr()) < length) {
        return false;
    }
    py::object prefix =
        py::reinterpret_steal<py::object>(PyUnicode_Substring(folder.ptr(), 0, length));
    const Py_ssize_t match = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1);
    if (match < 0) {
        throw py::error_already_set();
    }
    if (match == 0) {
        return false;
    }
    // The prefix ends a component when it is the root, the whole name, or followed by "/".
    return PyUnicode_READ_CHAR(folder.ptr(), length - 1) == '/' ||
           PyUnicode_GET_LENGTH(name.ptr()) == length ||
           PyUnicode_READ_CHAR(name.ptr(), length) == '/';
}

namespace {

// The rules for a name not decided yet.
bool decide(py::handle self, py::handle name) {
    py::object skip_paths = self.attr(kSkipPaths);
    if (bridge::truthy(name.attr("startswith")(constant("FROZEN_PREFIX"))) ||
        under_folder(name, constant("TMP_PREFIX"))) {
        return false;
    }
    for (py::handle folder : skip_paths) {
        if (under_folder(name, folder)) {
            return false;
        }
    }
    return true;
}

// The cached decision for `name`, made and stored first when there is none. Called with the
// registry's lock held.
bool decided(py::handle self, py::handle name) {
    py::object cache = self.attr(kCache);
    PyObject *known = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (known != nullptr) {
        return bridge::truthy(known);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    const bool answer = decide(self, name);
    cache[name] = py::bool_(answer);
    return answer;
}

bool is_user_code_native(py::handle self, py::handle frame) {
    if (self.attr(kSkipPaths).is_none()) {
        return true;
    }
    // The library's own functions name their C++ sources, which lie under no skipped folder.
    if (PyFrame_Check(frame.ptr())) {
        PyCodeObject *code = PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        const bool library = bridge::is_toolkit_code(reinterpret_cast<PyObject *>(code));
        Py_DECREF(code);
        if (library) {
            return false;
        }
    }
    py::object name = frame_utils::get_filename_from_frame(frame);
    bridge::MutexLock lock(self.attr(kLock));
    return decided(self, name);
}

} // namespace

bool is_user_code(py::handle registry, py::handle frame) {
    if (registry_class != nullptr &&
        Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class)) {
        return is_user_code_native(registry, frame);
    }
    return bridge::truthy(registry.attr("is_user_code")(frame));
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Whether a frame or a file is the user's own code.";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "types", {"FrameType"});
    constants_class =
        bridge::import_attr("tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils",
                            "FrameConstants")
            .release()
            .ptr();
    registry_class =
        ClassDef("UserCodeRegistry")
            .doc("Class to track whether a frame is user code.")
            .method(Function("__init__", "self, initial_user_code_cache: Optional[dict[str, "
                                         "bool]] = None, skip_module_paths: Optional[set[str]] = "
                                         "None")
                        .returns("None")
                        .impl([](py::object self, py::object initial, py::object skip_paths) {
                            py::dict cache;
                            self.attr(kCache) = cache;
                            self.attr(kLock) = bridge::make_mutex(true);
                            if (!initial.is_none() && bridge::truthy(initial)) {
                                cache.attr("update")(initial);
                            }
                            self.attr(kSkipPaths) = skip_paths.is_none()
                                                        ? py::object(py::none())
                                                        : py::object(py::frozenset(skip_paths));
                        }))
            .method(Function("is_user_code", "self, frame: FrameType")
                        .returns("bool")
                        .doc("Whether the frame's file is user code (decided once per file).")
                        .impl([](py::object self, py::object frame) {
                            return is_user_code_native(self, frame);
                        }))
            .method(Function("is_user_code_file", "self, frame_file: str")
                        .returns("bool")
                        .doc("Whether the file is user code (decided once per canonical name).")
                        .impl([](py::object self, py::object frame_file) {
                            if (self.attr(kSkipPaths).is_none()) {
                                return true;
                            }
                            bridge::MutexLock lock(self.attr(kLock));
                            return decided(self, frame_utils::canonic(frame_file));
                        }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every decision, those of the initial cache included.")
                        .impl([](py::object self) {
                            bridge::MutexLock lock(self.attr(kLock));
                            self.attr(kCache).attr("clear")();
                        }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.user_code_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::user_code_registry
