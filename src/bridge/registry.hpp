// Registry of the package's modules and the import finder that creates them on first import.
//
// Every module file registers its dotted name, whether it is a package, and its init function:
//
//     static bridge::ModuleRegistration registration{
//         "tamrix_helmsy.core.config", bridge::ModuleKind::Module, &init};
//
// The finder answers the normal import protocol, so `import a.b`, `from a import b`,
// `importlib.import_module` and pickling find these modules like any Python module.
#pragma once

#include "bridge/api.hpp"

#include <string>
#include <vector>

namespace bridge {

namespace py = pybind11;

enum class ModuleKind { Module, Package };

using ModuleInit = void (*)(Module &);

struct ModuleEntry {
    std::string name;
    ModuleKind kind;
    ModuleInit init;
};

struct ModuleRegistration {
    ModuleRegistration(const char *name, ModuleKind kind, ModuleInit init);
};

// All registered entries, sorted by name.
std::vector<ModuleEntry> registered_modules();
const ModuleEntry *find_module(const std::string &name);

// Installs the finder at the front of sys.meta_path and turns `top` (the extension module) into
// the package root whose data folder sits beside the extension file.
void install_package_root(Module &top);

// Folder of package data for a dotted module name: <dir of extension>/tamrix_helmsy/a/b.
std::string data_folder(const std::string &dotted_name);

// Where a module reports it was loaded from: a .py path under the package data folder.
std::string module_file(const std::string &dotted_name, ModuleKind kind);

} // namespace bridge
