// tamrix_helmsy.engine.implementations.scanner.helpers.user_function_registry: the names of the
// user's functions that ran during a scan, collected from every traced thread.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/guarded_set_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::user_function_registry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

const GuardedSet kUserFunctions{"_user_functions", "_user_functions_lock"};
PyObject *registry_class = nullptr;

bool is_own(py::handle registry) {
    return registry_class != nullptr &&
           Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class);
}

} // namespace

void add(py::handle registry, py::handle name) {
    if (is_own(registry)) {
        kUserFunctions.add(registry, name);
    } else {
        registry.attr("add")(name);
    }
}

bool contains(py::handle registry, py::handle name) {
    if (is_own(registry)) {
        return kUserFunctions.contains(registry, name);
    }
    return registry.contains(name);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The user functions called during a scan.";
    registry_class =
        ClassDef("UserFunctionRegistry")
            .doc("The names of the user-defined functions called during a scan, shared by every "
                 "traced thread.")
            .method(Function("__init__", "self").returns("None").impl([](py::object self) {
                kUserFunctions.init(self);
            }))
            .method(
                Function("add", "self, func_name: str")
                    .returns("None")
                    .doc("Record a function name.")
                    .impl([](py::object self, py::object name) { kUserFunctions.add(self, name); }))
            .method(Function("__contains__", "self, func_name: str")
                        .returns("bool")
                        .doc("Whether the function name was recorded.")
                        .impl([](py::object self, py::object name) {
                            return kUserFunctions.contains(self, name);
                        }))
            .method(Function("get_all", "self")
                        .returns("set[str]")
                        .doc("A new set holding the names recorded so far.")
                        .impl([](py::object self) { return kUserFunctions.copy(self); }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every name.")
                        .impl([](py::object self) { kUserFunctions.clear(self); }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.user_function_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::user_function_registry
