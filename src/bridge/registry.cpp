#include "bridge/registry.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "bridge/py.hpp"

namespace bridge {

namespace {

constexpr const char *kRoot = "tamrix_helmsy";

std::map<std::string, ModuleEntry> &table() {
    static std::map<std::string, ModuleEntry> entries;
    return entries;
}

// Folder holding the extension module; set once when the root package initialises.
std::string &site_dir() {
    static std::string dir;
    return dir;
}

std::string dotted_to_path(const std::string &dotted) {
    std::string out = dotted;
    std::replace(out.begin(), out.end(), '.', '/');
    return out;
}

// Serves package data of one package folder to importlib.resources.
struct ResourceReader {
    std::string folder;
    py::object files() const { return import_attr("pathlib", "Path")(folder); }
};

struct NativeLoader {
    py::object create_module(py::object spec) const {
        // The default module object of the import system suits us.
        return py::none();
    }

    void exec_module(py::object module) const {
        auto name = module.attr("__name__").cast<std::string>();
        const ModuleEntry *entry = find_module(name);
        if (entry == nullptr) {
            throw py::import_error("No native module named '" + name + "'");
        }
        entry->init(module);
    }

    bool is_package(const std::string &name) const {
        const ModuleEntry *entry = find_module(name);
        if (entry == nullptr) {
            throw py::import_error("No native module named '" + name + "'");
        }
        return entry->kind == ModuleKind::Package;
    }

    py::object get_source(const std::string &name) const { return py::none(); }
    py::object get_code(const std::string &name) const { return py::none(); }

    py::object get_resource_reader(const std::string &name) const {
        return py::cast(ResourceReader{data_folder(name)});
    }
};

py::object make_spec(const std::string &name, ModuleKind kind, py::object loader) {
    py::object spec_cls = import_attr("importlib.machinery", "ModuleSpec");
    bool is_pkg = kind == ModuleKind::Package;
    py::object spec = spec_cls(name, loader, py::arg("origin") = module_file(name, kind),
                               py::arg("is_package") = is_pkg);
    spec.attr("has_location") = true;
    if (is_pkg) {
        py::list locations;
        locations.append(data_folder(name));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

struct NativeFinder {
    py::object loader;

    py::object find_spec(const std::string &fullname, py::object path, py::object target) const {
        const ModuleEntry *entry = find_module(fullname);
        if (entry == nullptr) {
            return py::none();
        }
        return make_spec(fullname, entry->kind, loader);
    }

    void invalidate_caches() const {}
};

} // namespace

ModuleRegistration::ModuleRegistration(const char *name, ModuleKind kind, ModuleInit init) {
    auto [it, inserted] = table().emplace(name, ModuleEntry{name, kind, init});
    if (!inserted) {
        throw std::logic_error(std::string("module registered twice: ") + name);
    }
}

std::vector<ModuleEntry> registered_modules() {
    std::vector<ModuleEntry> out;
    for (const auto &[name, entry] : table()) {
        out.push_back(entry);
    }
    return out;
}

const ModuleEntry *find_module(const std::string &name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

std::string data_folder(const std::string &dotted_name) {
    return site_dir() + "/" + dotted_to_path(dotted_name);
}

std::string module_file(const std::string &dotted_name, ModuleKind kind) {
    if (kind == ModuleKind::Package) {
        return data_folder(dotted_name) + "/__init__.py";
    }
    return data_folder(dotted_name) + ".py";
}

void install_package_root(Module &top) {
    py::class_<ResourceReader>(top, "_ResourceReader", py::module_local())
        .def("files", &ResourceReader::files);
    py::class_<NativeLoader>(top, "_NativeLoader", py::module_local())
        .def(py::init<>())
        .def("create_module", &NativeLoader::create_module)
        .def("exec_module", &NativeLoader::exec_module)
        .def("is_package", &NativeLoader::is_package)
        .def("get_source", &NativeLoader::get_source)
        .def("get_code", &NativeLoader::get_code)
        .def("get_resource_reader", &NativeLoader::get_resource_reader);
    py::class_<NativeFinder>(top, "_NativeFinder", py::module_local())
        .def("find_spec", &NativeFinder::find_spec, py::arg("fullname"), py::arg("path"),
             py::arg("target") = py::none())
        .def("invalidate_caches", &NativeFinder::invalidate_caches);

    // The extension file sits in the folder that also holds the package-data folder.
    py::object os_path = py::module_::import("os.path");
    std::string origin = top.attr("__spec__").attr("origin").cast<std::string>();
    site_dir() = os_path.attr("dirname")(os_path.attr("abspath")(origin)).cast<std::string>();

    py::object loader = py::cast(NativeLoader{});
    py::object finder = py::cast(NativeFinder{loader});
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    bool installed = false;
    for (py::handle existing : meta_path) {
        installed = installed || py::isinstance<NativeFinder>(existing);
    }
    if (!installed) {
        meta_path.insert(0, finder);
    }

    // The root is a package like the others: its spec, file and path point at the data folder.
    py::object spec = make_spec(kRoot, ModuleKind::Package, loader);
    top.attr("__spec__") = spec;
    top.attr("__loader__") = loader;
    top.attr("__file__") = module_file(kRoot, ModuleKind::Package);
    top.attr("__path__") = spec.attr("submodule_search_locations");
    top.attr("__package__") = kRoot;
}

} // namespace bridge
