// tamrix_helmsy.engine.implementations.scanner.helpers.loop_var_registry: the loop variables met
// during a scan, as (variable name, line) pairs, collected from every traced thread.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/guarded_set_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::loop_var_registry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

const GuardedSet kLoopVars{"_loop_vars", "_loop_vars_lock"};
PyObject *registry_class = nullptr;

} // namespace

void update(py::handle registry, py::handle pairs) {
    if (registry_class != nullptr &&
        Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class)) {
        kLoopVars.update(registry, pairs);
    } else {
        registry.attr("update")(pairs);
    }
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The loop variables met during a scan.";
    bridge::import_names(m, "typing", {"Iterable"});
    registry_class =
        ClassDef("LoopVarRegistry")
            .doc("The (variable name, line) pairs of the loop headers met during a scan, shared "
                 "by every traced thread.")
            .method(Function("__init__", "self").returns("None").impl([](py::object self) {
                kLoopVars.init(self);
            }))
            .method(
                Function("update", "self, loop_vars: Iterable[tuple[str, int]]")
                    .returns("None")
                    .doc("Add every (name, line) pair of the collection.")
                    .impl([](py::object self, py::object pairs) { kLoopVars.update(self, pairs); }))
            .method(Function("get_all", "self")
                        .returns("set[tuple[str, int]]")
                        .doc("A new set holding the pairs collected so far.")
                        .impl([](py::object self) { return kLoopVars.copy(self); }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every pair.")
                        .impl([](py::object self) { kLoopVars.clear(self); }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.loop_var_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::loop_var_registry
