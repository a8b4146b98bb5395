// tamrix_helmsy.engine.interfaces.scanner.code_scanner: the contracts of a scan's front end
// (what the rest of the system calls) and back end (what runs the prepared text under capture).
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::scanner::code_scanner {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of the code scanner's front end and back end.";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});

    ClassDef("AbstractCodeScanner")
        .bases("ABC")
        .doc("Scans a source text by running it and returns the scan result.")
        .abstractmethod(
            Function("scan_code",
                     "self, code_str: str, scan_globals: Optional[dict[str, Any]] = None, "
                     "scan_locals: Optional[dict[str, Any]] = None")
                .returns("AbstractCodeScannerResult")
                .doc("Scan `code_str` by running it in the given name maps.")
                .impl([](py::object, py::object, py::object, py::object) {}))
        .build(m);
    ClassDef("AbstractCodeTracer")
        .bases("ABC")
        .doc("Runs a prepared source text under capture and returns the result it filled.")
        .abstractmethod(Function("scan",
                                 "self, cmd: str, scan_globals: Optional[dict[str, Any]] = None, "
                                 "scan_locals: Optional[dict[str, Any]] = None")
                            .returns("AbstractCodeScannerResult")
                            .doc("Run `cmd` under capture in the given name maps.")
                            .impl([](py::object, py::object, py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.scanner.code_scanner", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::scanner::code_scanner
