// tamrix_helmsy.engine.entities.scanner.state_factory: the one entry through which the tracer
// turns a captured value into its state record.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::scanner::state_factory {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "State creation for captured values.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "astroid.nodes", {"NodeNG"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"ClassifierProtocol", "ModelState", "State", "UnstructuredState"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.datastate_factory",
                         {"DataStateFactory"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.agentstate_factory",
                         {"AgentStateFactory"});
    py::handle module = m;

    ClassDef("StateFactory")
        .doc("Makes the state record that fits a captured value: a data or agent state for the "
             "types it was built with, a model state for a classifier, an unstructured state "
             "for anything else.")
        .method(Function("__init__",
                         "self, data_types: tuple[type, ...], agent_types: tuple[type, ...]")
                    .returns("None")
                    .impl([](py::object self, py::object data_types, py::object agent_types) {
                        self.attr("data_types") = data_types;
                        self.attr("agent_types") = agent_types;
                    }))
        .method(Function("create_state", "self, value: Any, lineno: int, "
                                         "func_stack: tuple[str, ...], node: Optional[NodeNG] = "
                                         "None")
                    .returns("Optional[State]")
                    .doc("The state of `value` captured at line `lineno` under `func_stack`, or "
                         "None when its registry knows no class for it.")
                    .impl([module](py::object self, py::object value, py::object lineno,
                                   py::object func_stack, py::object node) -> py::object {
                        if (py::isinstance(value, self.attr("data_types"))) {
                            return module.attr("DataStateFactory")
                                .attr("create_datastate")("line_no"_a = lineno, "value"_a = value,
                                                          "func_stack"_a = func_stack,
                                                          "node"_a = node);
                        }
                        if (py::isinstance(value, self.attr("agent_types"))) {
                            return module.attr("AgentStateFactory")
                                .attr("create_agentstate")("line_no"_a = lineno, "value"_a = value,
                                                           "func_stack"_a = func_stack,
                                                           "node"_a = node);
                        }
                        if (py::isinstance(value, module.attr("ClassifierProtocol"))) {
                            return module.attr("ModelState")(
                                "value"_a = value, "line_no"_a = lineno,
                                "training_dataset"_a = py::none(), "training_labels"_a = py::none(),
                                "func_stack"_a = func_stack, "node"_a = node);
                        }
                        return module.attr("UnstructuredState")(
                            "line_no"_a = lineno, "value"_a = value, "func_stack"_a = func_stack,
                            "node"_a = node);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.state_factory", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::state_factory
