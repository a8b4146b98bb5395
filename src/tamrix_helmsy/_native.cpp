// tamrix_helmsy._native: what the package's modules are and what they define, for the build's
// stub generator and the test suite. Not part of the public library.
#include <set>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::native {

namespace py = pybind11;
using bridge::Function;

namespace {

py::list text_list(const std::vector<std::string> &items) {
    py::list out;
    for (const std::string &item : items) {
        out.append(item);
    }
    return out;
}

// The public names of a module: its `__all__` when it has one; otherwise every name without a
// leading underscore that the module defines (not one it imports, not a module, not a class or
// function of another module), then the names it exports lazily.
py::list public_names(py::object module) {
    if (py::hasattr(module, "__all__")) {
        return py::list(module.attr("__all__"));
    }
    const std::string name = bridge::str(module.attr("__name__"));
    std::set<std::string> skipped;
    for (const std::string &imported : bridge::imported_names(name)) {
        skipped.insert(imported);
    }
    py::object module_type = bridge::import_attr("types", "ModuleType");
    py::object isclass = bridge::import_attr("inspect", "isclass");
    py::object isroutine = bridge::import_attr("inspect", "isroutine");
    py::list out;
    std::set<std::string> seen;
    for (auto item : py::dict(module.attr("__dict__"))) {
        const std::string key = bridge::str(item.first);
        // A parametrized pydantic model registers itself under a name like "Model[Arg]".
        if (key.empty() || key[0] == '_' || skipped.count(key) != 0 ||
            !bridge::truthy(py::str(item.first).attr("isidentifier")()) ||
            py::isinstance(item.second, module_type)) {
            continue;
        }
        if (bridge::truthy(isclass(item.second)) || bridge::truthy(isroutine(item.second))) {
            py::object owner = py::getattr(item.second, "__module__", py::none());
            if (owner.is_none() || bridge::str(owner) != name) {
                continue;
            }
        }
        out.append(item.first);
        seen.insert(key);
    }
    for (const std::string &lazy : bridge::lazy_export_names(name)) {
        if (seen.insert(lazy).second) {
            out.append(lazy);
        }
    }
    return out;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The registered modules of the package and their public names (build and "
                        "test support).";
    bridge::def(m, Function("modules")
                       .doc("The registered modules, sorted by name: (dotted name, is package).")
                       .impl([]() {
                           py::list out;
                           for (const bridge::ModuleEntry &entry : bridge::registered_modules()) {
                               out.append(py::make_tuple(
                                   entry.name, entry.kind == bridge::ModuleKind::Package));
                           }
                           return out;
                       }));
    bridge::def(m, Function("lazy_exports", "module_name: str")
                       .doc("The names the module exports lazily, in order.")
                       .impl([](const std::string &name) {
                           return text_list(bridge::lazy_export_names(name));
                       }));
    bridge::def(m, Function("imported_names", "module_name: str")
                       .doc("The names the module imports from other modules.")
                       .impl([](const std::string &name) {
                           return text_list(bridge::imported_names(name));
                       }));
    bridge::def(m, Function("public_names", "module")
                       .doc("The public names of an imported module: its __all__, or the names "
                            "it defines and exports lazily.")
                       .impl(&public_names));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy._native", bridge::ModuleKind::Module,
                                               &init};

} // namespace tamrix_helmsy::native
