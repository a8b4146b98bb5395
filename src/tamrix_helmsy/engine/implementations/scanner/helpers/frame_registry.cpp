// tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry: how many frames the
// tracer has seen start at each frame identity during a scan.
//
// Frame objects are freed and their memory reused, so an identity alone does not name one frame;
// the identity with this use count does. The tracer counts on every call of user code, so the
// counts live in a native table (shown to Python as the `_frames` dict, built on each read).
// Every count and read runs with the interpreter lock held and no Python code in between, so
// the threads that trace at the same time see one table.
#include <cstdint>
#include <unordered_map>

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
const bridge::Name kCounts{"_counts"};
constexpr const char *kCountsCapsule = "tamrix_helmsy.frame_registry.counts";

using Counts = std::unordered_map<std::uintptr_t, long long>;

bool is_own(py::handle registry) {
    return registry_class != nullptr &&
           Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class);
}

py::object new_counts() {
    PyObject *capsule = PyCapsule_New(new Counts(), kCountsCapsule, [](PyObject *capsule) {
        delete static_cast<Counts *>(PyCapsule_GetPointer(capsule, kCountsCapsule));
    });
    if (capsule == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// The registry's table, read from its instance dict (the tracer counts on every call). The
// answer for the dict as it was last read is kept: every change of a dict gives it a new version
// tag, unique in the process, so an unchanged tag means the same capsule. Read and written with
// the interpreter lock held.
Counts &counts_of(py::handle self) {
    static struct {
        PyObject *dict = nullptr;
        std::uint64_t version = 0;
        Counts *counts = nullptr;
    } last;
    PyObject *capsule = nullptr;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    const bool cached = dict != nullptr && *dict != nullptr && PyDict_Check(*dict);
    if (cached && last.dict == *dict &&
        last.version == reinterpret_cast<PyDictObject *>(*dict)->ma_version_tag) {
        return *last.counts;
    }
    if (dict != nullptr && *dict != nullptr) {
        capsule = PyDict_GetItemWithError(*dict, py::handle(kCounts).ptr());
        if (capsule == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    py::object held;
    if (capsule == nullptr) {
        held = self.attr(kCounts);
        capsule = held.ptr();
    }
    auto *counts = static_cast<Counts *>(PyCapsule_GetPointer(capsule, kCountsCapsule));
    if (counts == nullptr) {
        throw py::error_already_set();
    }
    if (cached && !held) {
        last = {*dict, reinterpret_cast<PyDictObject *>(*dict)->ma_version_tag, counts};
    }
    return *counts;
}

std::uintptr_t identity(py::handle frame) { return reinterpret_cast<std::uintptr_t>(frame.ptr()); }

void add_native(py::handle self, py::handle frame) { ++counts_of(self)[identity(frame)]; }

long long count_native(py::handle self, py::handle frame) {
    const Counts &counts = counts_of(self);
    auto found = counts.find(identity(frame));
    return found == counts.end() ? 0 : found->second;
}

// The table as the dict {frame identity: use count}.
py::dict frames_dict(py::handle self) {
    py::dict out;
    for (const auto &[key, count] : counts_of(self)) {
        PyObject *name = PyLong_FromUnsignedLongLong(key);
        if (name == nullptr) {
            throw py::error_already_set();
        }
        out[py::reinterpret_steal<py::object>(name)] = py::int_(count);
    }
    return out;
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
    return is_own(registry) ? py::int_(count_native(registry, frame)) : py::object(registry[frame]);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Use counts of frame identities during a scan.";
    bridge::import_names(m, "types", {"FrameType"});
    registry_class =
        ClassDef("FrameRegistry")
            .doc("Counts, per frame identity, the frames seen starting at it during a scan.")
            .method(Function("__init__", "self").returns("None").impl([](py::object self) {
                self.attr(kCounts) = new_counts();
            }))
            .method(Function("add", "self, frame: FrameType")
                        .returns("None")
                        .doc("Count one more frame starting at this frame's identity.")
                        .impl([](py::object self, py::object frame) { add_native(self, frame); }))
            .method(Function("__getitem__", "self, key: FrameType")
                        .returns("int")
                        .doc("The use count of the frame's identity; 0 when never counted.")
                        .impl([](py::object self, py::object key) {
                            return py::int_(count_native(self, key));
                        }))
            .property(Function("_frames", "self")
                          .returns("dict[int, int]")
                          .doc("A copy of the counts: frame identity to use count.")
                          .impl([](py::object self) { return frames_dict(self); }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every count.")
                        .impl([](py::object self) { counts_of(self).clear(); }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_registry
