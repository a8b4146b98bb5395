// tamrix_helmsy.core.utils: package-data folders, sample data and object files.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kSampleDataPathDoc =
    "Return the folder in which the sample data lives\n"
    "\n"
    "    The folder is resolved from this module's location, so it works the same from an\n"
    "    installed package and from a build tree; see importlib.resources for the general\n"
    "    mechanism: https://docs.python.org/3/library/importlib.resources.html\n"
    "    ";

constexpr const char *kLoadSampleDoc =
    "Load example data from the sample data folder\n"
    "\n"
    "    If it's a csv or pkl file, we will process it first and return the original\n"
    "    object or pandas dataframe if csv.\n"
    "\n"
    "    :param filename: Name of the file to import - only needs the file name, not the full "
    "path.\n"
    "    :returns: The item loaded from disk\n"
    "    ";

// Runs `body(file)` with `file` open and closes it on every way out.
template <class Body> py::object with_open(py::object file, Body body) {
    py::object result;
    try {
        result = body(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// `a / b` with the host's operator rules (a text folder fails with the usual type error).
py::object join(py::handle a, py::handle b) {
    return bridge::import_attr("operator", "truediv")(a, b);
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "typing", {"Any"});
    py::object path_cls = m.attr("Path");

    bridge::def(m, Function("_get_sample_data_path", "folder_name='sample_data'")
                       .returns("Path")
                       .doc(kSampleDataPathDoc)
                       .impl([m, path_cls](py::object folder_name) {
                           py::object src = path_cls(m.attr("__file__"));
                           py::object parent = src.attr("parent");
                           if (bridge::str(src.attr("name")).ends_with(".py")) {
                               return join(parent, folder_name);
                           }
                           return join(join(parent, py::str("tamrix_helmsy")), folder_name);
                       }));

    bridge::def(m, Function("load_sample", "filename: str")
                       .returns("Any")
                       .doc(kLoadSampleDoc)
                       .impl([m](py::object filename) {
                           py::object folder = m.attr("_get_sample_data_path")();
                           // The probe is a real local function sharing the call's name and folder.
                           py::object exists = Function("exists", "extension")
                                                   .impl([folder, filename](py::object extension) {
                                                       py::object name =
                                                           filename + py::str(".") + extension;
                                                       return join(folder, name).attr("exists")();
                                                   })
                                                   .build(m, "load_sample.<locals>.");
                           py::object name = filename;
                           if (exists("pkl").cast<bool>()) {
                               name = filename + py::str(".pkl");
                           } else if (exists("csv").cast<bool>()) {
                               name = filename + py::str(".csv");
                           }
                           py::object file = join(folder, name).attr("open")("rb");
                           const std::string text = bridge::str(name);
                           return with_open(file, [&](py::object f) -> py::object {
                               if (text.ends_with(".pkl")) {
                                   return bridge::import_attr("pickle", "load")(f);
                               }
                               if (text.ends_with(".csv")) {
                                   return bridge::import_attr("pandas", "read_csv")(f);
                               }
                               return f;
                           });
                       }));

    bridge::def(m, Function("save_obj", "obj, name, path")
                       .impl([](py::object obj, py::object name, py::object path) {
                           py::object target = path + name + py::str(".pkl");
                           py::object file = bridge::builtin("open")(target, "wb");
                           with_open(file, [&](py::object f) {
                               bridge::import_attr("pickle", "dump")(obj, f, "protocol"_a = 4);
                               return py::object(py::none());
                           });
                       }));

    bridge::def(m, Function("load_obj", "name, path").impl([](py::object name, py::object path) {
        py::object target = join(path, name + py::str(".pkl"));
        py::object file = bridge::builtin("open")(target, "rb");
        return with_open(file,
                         [](py::object f) { return bridge::import_attr("pickle", "load")(f); });
    }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::utils
