// Package tamrix_helmsy.engine.implementations.scanner: the code scanner, its source analysis and
// its scan result.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::scanner {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code scanner, its source analysis and its scan result.";
    const std::string package = "tamrix_helmsy.engine.implementations.scanner";
    bridge::import_names(m, package + ".ast_parser", {"AstParser"});
    bridge::import_names(m, package + ".code_scanner", {"DebuggerCodeScanner"});
    bridge::import_names(m, package + ".scan_results", {"CodeScannerResult"});
    py::list exports;
    for (const char *name : {"AstParser", "CodeScannerResult", "DebuggerCodeScanner"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.implementations.scanner",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner
