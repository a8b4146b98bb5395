// Package tamrix_helmsy.engine.utils: the engine's most used utilities under one import (the
// bounded cache, code-fix application and checking, the lineage writer, the semantic-version
// field). The column helpers, the code-fix region and the sample-data path are imported from
// their own modules.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Engine utilities.";
    const std::string package = "tamrix_helmsy.engine.utils";
    bridge::import_names(m, package + ".cache_utils", {"LRUCache"});
    bridge::import_names(m, package + ".code_utils", {"apply_code_fix", "verify_code"});
    bridge::import_names(m, package + ".lineage_utils", {"create_lineage_graph_from_nodes"});
    bridge::import_names(m, package + ".semver_pydantic", {"TamrixSemanticVersion"});
    py::list exports;
    for (const char *name : {"TamrixSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache",
                             "apply_code_fix", "verify_code"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::utils
