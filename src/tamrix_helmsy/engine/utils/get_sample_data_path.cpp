// tamrix_helmsy.engine.utils.get_sample_data_path: folders of package data inside the installed
// package (sample data, the engine database's migration scripts).
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::get_sample_data_path {

namespace py = pybind11;
using bridge::Function;

namespace {

// The package-data folder `folder_name` (a relative path) inside the package folder. The name
// must stay inside that folder: an absolute path or a ".." component is refused, since the
// result is listed and read as package data.
py::object sample_data_path(py::object folder_name) {
    py::object path_cls = bridge::import_attr("pathlib", "Path");
    py::object relative = path_cls(folder_name);
    if (bridge::truthy(relative.attr("is_absolute")()) ||
        py::tuple(relative.attr("parts")).contains(py::str(".."))) {
        bridge::raise_value_error("folder_name must be a relative path inside the package: " +
                                  bridge::repr(folder_name));
    }
    py::object package = bridge::import_module("sys").attr("modules")["tamrix_helmsy"];
    py::object file = py::getattr(package, "__file__", py::none());
    if (file.is_none()) {
        bridge::raise_value_error("Unable to find source for module \"tamrix_helmsy\".");
    }
    py::object location = path_cls(file);
    py::object folder = location.attr("parent");
    if (!bridge::truthy(py::str(location.attr("name")).attr("endswith")(".py"))) {
        // The extension module sits beside the package folder.
        folder = folder / py::str("tamrix_helmsy");
    }
    return folder / relative;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Paths of package-data folders.";
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::def(m, Function("_get_sample_data_path", "folder_name: str = 'sample_data'")
                       .returns("Path")
                       .doc("The path of the package-data folder `folder_name` (relative to the "
                            "package folder); the folder's existence is not tested.")
                       .impl(&sample_data_path));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.get_sample_data_path",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::get_sample_data_path
