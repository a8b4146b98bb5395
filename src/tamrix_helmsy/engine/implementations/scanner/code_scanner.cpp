// tamrix_helmsy.engine.implementations.scanner.code_scanner: the code scanner's entry point. It
// prepares a file's or a notebook cell's text for tracing, runs the trace back end on it and
// reports each finished scan to the telemetry sink.
//
// The scanner tells library code from the user's code by the interpreter's installation folders.
// Every "*.py" file below them is entered as library code up front; finding them walks the
// site-packages trees, the standard library and the installation's base folder, which takes
// seconds, so the walk of each folder is made once per process (natively, without the
// interpreter lock) and shared by every scanner built afterwards.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::code_scanner {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.code_scanner";

// Pseudo file names that frozen modules and generated methods carry instead of a file.
constexpr const char *kImportLibNames[] = {
    "<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>", "<frozen zipimport>",
    "<frozen abc>", "<attrs generated methods jsonschema._types.TypeChecker>"};

// --- the shared walk ----------------------------------------------------------------------------

using Files = std::vector<std::string>;

std::mutex walks_mutex;
std::map<std::string, std::shared_ptr<const Files>> *walks = nullptr;

// Every entry named "*.py" below `root`, in the folder itself and in every folder beneath it,
// as `root` joined with its relative path. Folders reached through symbolic links are not
// entered, and folders that cannot be read are passed over, as the interpreter's own recursive
// glob does.
Files walk(const std::string &root) {
    namespace fs = std::filesystem;
    Files found;
    std::error_code error;
    if (!fs::is_directory(fs::path(root), error)) {
        return found;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    const fs::recursive_directory_iterator end;
    while (!error && it != end) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0) {
            found.push_back(it->path().string());
        }
        it.increment(error);
        if (error) {
            // An entry that vanished or cannot be read: go on with the next one.
            error.clear();
        }
    }
    return found;
}

// The files below `root`, walked on the first request of the process. Called with the
// interpreter lock released.
std::shared_ptr<const Files> files_below(const std::string &root) {
    std::lock_guard<std::mutex> lock(walks_mutex);
    if (walks == nullptr) {
        walks = new std::map<std::string, std::shared_ptr<const Files>>();
    }
    auto known = walks->find(root);
    if (known != walks->end()) {
        return known->second;
    }
    auto files = std::make_shared<const Files>(walk(root));
    (*walks)[root] = files;
    return files;
}

py::object logger() {
    static PyObject *cached = bridge::import_attr("logging", "getLogger")(kModule).release().ptr();
    return py::reinterpret_borrow<py::object>(cached);
}

// --- the scanner
// ----------------------------------------------------------------------------------

py::set module_paths_to_skip() {
    py::object site = bridge::import_module("site");
    py::object sysconfig = bridge::import_module("sysconfig");
    py::set paths;
    for (py::handle path : site.attr("getsitepackages")()) {
        paths.add(path);
    }
    paths.add(site.attr("getusersitepackages")());
    for (py::handle name : sysconfig.attr("get_path_names")()) {
        paths.add(sysconfig.attr("get_path")(name));
    }
    return paths;
}

void populate_user_code_cache(py::object self) {
    py::object cache = self.attr("user_code_cache");
    py::object path_class = bridge::import_attr("pathlib", "Path");
    for (py::handle folder : py::list(self.attr("MODULE_PATHS_TO_SKIP"))) {
        // The folder as the interpreter's paths write it: made absolute against the working
        // folder, neither normalised nor resolved.
        const std::string root = bridge::str(path_class(folder).attr("absolute")());
        std::shared_ptr<const Files> files;
        {
            py::gil_scoped_release unlocked;
            files = files_below(root);
        }
        for (const std::string &file : *files) {
            py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                file.data(), static_cast<Py_ssize_t>(file.size())));
            if (!name) {
                throw py::error_already_set();
            }
            cache[name] = py::bool_(false);
        }
    }
    for (const char *name : kImportLibNames) {
        cache[py::str(name)] = py::bool_(false);
    }
}

py::object scan_code(py::object self, py::object code_str, py::object scan_globals,
                     py::object scan_locals) {
    // Magic lines (a "%" in the first column) become comments; the line numbers stay, and a
    // last `pass` gives every cell a statement to end on.
    py::object re = bridge::import_module("re");
    py::object prepared = re.attr("sub")("^(%.*)", "#\\1", code_str, "flags"_a = re.attr("M"));
    prepared = prepared + py::str(" \npass");
    if (scan_globals.is_none()) {
        scan_globals = py::dict("__name__"_a = "__main__");
    } else if (!scan_globals.contains("__name__")) {
        scan_globals["__name__"] = "__main__";
    }
    py::object result =
        self.attr("tracer_scanner")
            .attr("scan")(prepared, "scan_globals"_a = scan_globals, "scan_locals"_a = scan_locals);
    py::object telemetry = self.attr("telemetry");
    if (!telemetry.is_none()) {
        // A sink that fails must not cost the caller the scan it just made.
        try {
            telemetry.attr("event")("event_type"_a = "scan", "label"_a = "");
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            logger().attr("error")("Reporting the scan to telemetry failed: %r", error.value(),
                                   "exc_info"_a = error.value());
        }
    }
    return result;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code scanner: runs a source file or notebook cell under the tracer "
                        "and returns what it captured.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.code_scanner",
                         {"AbstractCodeScanner"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.tracer_scanner",
                         {"TracerScannerImplementation"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    py::list import_lib_names;
    for (const char *name : kImportLibNames) {
        import_lib_names.append(name);
    }

    using O = py::object;
    ClassDef("DebuggerCodeScanner")
        .bases("AbstractCodeScanner")
        .doc("Scans a source file or a notebook cell by running it under the tracer: returns the "
             "data frames, arrays, models, agents and marked values the code creates, named and "
             "linked by lineage, and reports each scan to the telemetry sink.")
        .attr("import_lib_names", import_lib_names)
        .method(Function("__init__", "self, telemetry: Optional[BaseTelemetry] = None")
                    .returns("None")
                    .impl([](O self, O telemetry) {
                        self.attr("MODULE_PATHS_TO_SKIP") = module_paths_to_skip();
                        self.attr("user_code_cache") = py::dict();
                        self.attr("populate_user_code_cache")();
                        self.attr("tracer_scanner") = bridge::import_attr(
                            "tamrix_helmsy.engine.implementations.scanner.tracer_scanner",
                            "TracerScannerImplementation")(
                            "skip_module_paths"_a = self.attr("MODULE_PATHS_TO_SKIP"),
                            "user_code_cache"_a = self.attr("user_code_cache"));
                        self.attr("telemetry") = telemetry;
                    }))
        .method(Function("scan_code", "self, code_str: str, scan_globals: Optional[dict[str, "
                                      "Any]] = None, scan_locals: Optional[dict[str, Any]] = None")
                    .returns("CodeScannerResult")
                    .doc("Run the source text (magic lines commented out) under the tracer in "
                         "the given namespaces and return what it captured; an error the code "
                         "raises is the result's scan error.")
                    .impl(&scan_code))
        .method(Function("populate_user_code_cache", "self")
                    .returns("None")
                    .doc("Enter every '*.py' file below the library folders, and the pseudo "
                         "files of frozen and generated code, as not user code.")
                    .impl(&populate_user_code_cache))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::code_scanner
