// Package tamrix_helmsy.engine.interfaces.scanner: the contracts of the code scanner and of its
// result, and the scan-error record.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::scanner {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of the code scanner and of its scan result.";
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.code_scanner",
                         {"AbstractCodeScanner", "AbstractCodeTracer"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult", "ScanExceptionDict"});
    py::list exports;
    for (const char *name : {"AbstractCodeScanner", "AbstractCodeScannerResult",
                             "AbstractCodeTracer", "ScanExceptionDict"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.interfaces.scanner",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::interfaces::scanner
