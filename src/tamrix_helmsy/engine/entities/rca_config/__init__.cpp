// Package tamrix_helmsy.engine.entities.rca_config: the root-cause configuration records and
// the records a root-cause analysis runs its tests on,
// resolved from their module on first use (it loads pydantic and networkx).
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::rca_config {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause configuration records";
    const std::string module = "tamrix_helmsy.engine.entities.rca_config.rca_config";
    const std::vector<std::string> names = {"TamrixDataset",
                                            "TamrixModel",
                                            "TamrixRCA",
                                            "TamrixRCATransitionOptions",
                                            "TamrixTestContext",
                                            "TamrixTests",
                                            "LineageTransitionOption",
                                            "RCAConfig",
                                            "RCARecommenderConfig",
                                            "TransitionCondition"};
    std::vector<std::pair<std::string, std::string>> exports;
    py::list all;
    for (const auto &name : names) {
        exports.emplace_back(name, module);
        all.append(name);
    }
    bridge::lazy_exports(m, exports);
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities.rca_config",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::entities::rca_config
