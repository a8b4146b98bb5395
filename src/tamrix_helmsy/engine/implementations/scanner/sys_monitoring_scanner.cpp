// tamrix_helmsy.engine.implementations.scanner.sys_monitoring_scanner: the place of a scan back end
// on the interpreter's monitoring interface, which interpreters offer from version 3.12 on. On
// this interpreter it only says so.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::sys_monitoring_scanner {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.scanner.sys_monitoring_scanner";
constexpr const char *kRequires = "MonitoringScannerImplementation requires Python 3.12+";

[[noreturn]] void refuse() {
    PyErr_SetString(PyExc_NotImplementedError, kRequires);
    throw py::error_already_set();
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The scan back end on the monitoring interface of newer interpreters.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.code_scanner",
                         {"AbstractCodeTracer"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    using O = py::object;
    ClassDef("UnableToGetSourceError")
        .bases("Exception")
        .doc("Custom exception for when source code cannot be retrieved for a given frame.")
        .build(m);
    ClassDef("MonitoringScannerImplementation")
        .bases("AbstractCodeTracer")
        .doc("A scan back end for the monitoring interface of Python 3.12 and later; on this "
             "interpreter building it, or scanning with it, raises NotImplementedError.")
        .method(Function("__init__", "self, skip_module_paths: Optional[set[str]] = None, "
                                     "user_code_cache: Optional[dict[str, bool]] = None")
                    .returns("None")
                    .impl([](O, O, O) { refuse(); }))
        .method(Function("scan", "self, cmd: str, scan_globals: Optional[dict[str, Any]] = None, "
                                 "scan_locals: Optional[dict[str, Any]] = None")
                    .returns("AbstractCodeScannerResult")
                    .doc("Raises NotImplementedError: the monitoring interface needs Python "
                         "3.12+.")
                    .impl([](O, O, O, O) -> py::object { refuse(); }))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::sys_monitoring_scanner
