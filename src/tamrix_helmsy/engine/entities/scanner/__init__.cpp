// Package tamrix_helmsy.engine.entities.scanner: the captured-state records and their factories.
//
// Loading the package loads every state module, so both type registries are complete before
// anything of the package is used: any module of it loads this file first.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::scanner {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Records of the values captured by the code scanner.";
    const std::string package = "tamrix_helmsy.engine.entities.scanner";
    bridge::import_names(m, package + ".agentstate_factory", {"AgentStateFactory"});
    bridge::import_names(m, package + ".base_state_objects",
                         {"AbstractAgentState", "AbstractDataState", "ClassifierProtocol",
                          "DataStateType", "FunctionMapping", "ModelDataset", "ModelState", "State",
                          "UnstructuredState"});
    bridge::import_names(m, package + ".datastate_factory", {"DataStateFactory"});
    bridge::import_names(m, package + ".datastate_objects", {"DataframeState"});
    bridge::import_names(m, package + ".state_factory", {"StateFactory"});
    // Loaded for their registrations only.
    bridge::import_module(package + ".datastate_objects");
    bridge::import_module(package + ".agentstate_objects");

    py::list exports;
    for (const char *name :
         {"AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory",
          "DataStateType", "DataframeState", "FunctionMapping", "ModelDataset", "ModelState",
          "State", "AgentStateFactory", "UnstructuredState", "StateFactory"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities.scanner",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::entities::scanner
