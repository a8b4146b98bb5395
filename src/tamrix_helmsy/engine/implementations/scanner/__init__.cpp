// Package tamrix_helmsy.engine.implementations.scanner: the code scanner. The scan result is
// here now; the parser and the scanner front end join it as they are built.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::scanner {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code scanner and its scan result.";
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    py::list exports;
    exports.append("CodeScannerResult");
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.scanner",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner
