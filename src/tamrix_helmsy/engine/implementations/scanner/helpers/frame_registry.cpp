// tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry: how many frames the
// tracer has seen start at each frame identity during a scan.
//
// Frame objects are freed and their memory reused, so an identity alone does not name one frame;
// the identity with this use count does. Every trace thread counts and reads through one native
// mutex; a thread waiting for it gives the interpreter lock up.
#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_registry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

PyObject *registry_class = nullptr;
const bridge::Name kFrames{"_frames"};
const bridge::Name kFramesLock{"_frames_lock"};

bool is_own(py::handle registry) {
    return registry_class != nullptr &&
           Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class);
}

py::object identity(py::handle frame) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr()));
}

// self.<name>, read from the instance dict when it holds it (the tracer counts every call).
py::object own_attr(py::handle self, const bridge::Name &name) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict != nullptr && *dict != nullptr) {
        if (PyObject *value = PyDict_GetItemWithError(*dict, py::handle(name).ptr())) {
            return py::reinterpret_borrow<py::object>(value);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return self.attr(name);
}

void add_native(py::handle self, py::handle frame) {
    py::object key = identity(frame);
    bridge::MutexLock lock(own_attr(self, kFramesLock));
    py::object frames = own_attr(self, kFrames);
    PyObject *count = PyDict_GetItemWithError(frames.ptr(), key.ptr());
    if (count == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object next =
        count == nullptr
            ? py::int_(1)
            : py::reinterpret_steal<py::object>(PyNumber_Add(count, py::int_(1).ptr()));
    if (!next || PyDict_SetItem(frames.ptr(), key.ptr(), next.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object count_native(py::handle self, py::handle frame) {
    py::object key = identity(frame);
    bridge::MutexLock lock(self.attr(kFramesLock));
    PyObject *count = PyDict_GetItemWithError(self.attr(kFrames).ptr(), key.ptr());
    if (count == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::int_(0);
    }
    return py::reinterpret_borrow<py::object>(count);
}

} // namespace

void add(py::handle registry, py::handle frame) {
    if (is_own(registry)) {
        add_native(registry, frame);
    } else {
        registry.attr("add")(frame);
    }
}

py::object use_count(py::handle registry, py::handle frame) {
    return is_own(registry) ? count_native(registry, frame) : py::object(registry[frame]);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Use counts of frame identities during a scan.";
    bridge::import_names(m, "types", {"FrameType"});
    registry_class =
        ClassDef("FrameRegistry")
            .doc("Counts, per frame identity, the frames seen starting at it during a scan.")
            .method(Function("__init__", "self").returns("None").impl([](py::object self) {
                self.attr(kFrames) = py::dict();
                self.attr(kFramesLock) = bridge::make_mutex();
            }))
            .method(Function("add", "self, frame: FrameType")
                        .returns("None")
                        .doc("Count one more frame starting at this frame's identity.")
                        .impl([](py::object self, py::object frame) { add_native(self, frame); }))
            .method(
                Function("__getitem__", "self, key: FrameType")
                    .returns("int")
                    .doc("The use count of the frame's identity; 0 when never counted.")
                    .impl([](py::object self, py::object key) { return count_native(self, key); }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every count.")
                        .impl([](py::object self) {
                            bridge::MutexLock lock(self.attr(kFramesLock));
                            self.attr(kFrames).attr("clear")();
                        }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_registry
