// Package tamrix_helmsy.engine.implementations.scanner.helpers: the scanner's syntax-tree
// helpers, frame helpers and the registries that the tracer shares across threads. Each is
// imported from its own module.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Syntax-tree helpers, frame helpers and registries of the code scanner.";
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers", bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers
