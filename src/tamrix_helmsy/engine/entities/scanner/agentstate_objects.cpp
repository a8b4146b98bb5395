// tamrix_helmsy.engine.entities.scanner.agentstate_objects: the states of language-model agents
// built with pydantic-ai or LangGraph, registered with AgentStateFactory as the module loads.
// Either library is optional; without it its state class is not defined.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/entities/scanner/optional_import_internal.hpp"

namespace tamrix_helmsy::engine::entities::scanner::agentstate_objects {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

Function reader(const char *name, const char *doc, py::object (*read)(py::object)) {
    return Function(name, "self").returns("Any").doc(doc).impl([read](py::object self) {
        return read(self.attr("value"));
    });
}

// The tools of a compiled graph: those of every tool-running node, in node order.
py::object graph_tools(py::object graph) {
    py::list tools;
    for (auto [name, node] : py::dict(graph.attr("nodes"))) {
        py::object bound = node.attr("bound");
        if (py::hasattr(bound, "tools_by_name")) {
            for (py::handle tool : bound.attr("tools_by_name").attr("values")()) {
                tools.append(tool);
            }
        }
    }
    return tools;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Agent states of pydantic-ai agents and compiled LangGraph graphs.";
    bridge::import_names(m, "typing", {"Any"});
    m.attr("LangchainAgent") = optional_import("langgraph.graph.state", "CompiledStateGraph");
    m.attr("PydanticAgent") = optional_import("pydantic_ai.agent", "AbstractAgent");
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.agentstate_factory",
                         {"AgentStateFactory"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"AbstractAgentState"});
    py::object factory = m.attr("AgentStateFactory");

    py::object pydantic_agent = m.attr("PydanticAgent");
    if (!pydantic_agent.is_none()) {
        py::object cls =
            ClassDef("PydanticAgentState")
                .bases("AbstractAgentState[PydanticAgent]")
                .doc("A captured pydantic-ai agent; its prompt, tools and model are read from "
                     "the live agent.")
                .property(reader(
                    "system_prompt", "The agent's system prompts, as it holds them.",
                    [](py::object agent) -> py::object { return agent.attr("_system_prompts"); }))
                .property(
                    reader("tools", "The agent's toolsets.",
                           [](py::object agent) -> py::object { return agent.attr("toolsets"); }))
                .property(
                    reader("model", "The agent's model.",
                           [](py::object agent) -> py::object { return agent.attr("model"); }))
                .build(m);
        factory.attr("register")(pydantic_agent)(cls);
    }

    py::object langchain_agent = m.attr("LangchainAgent");
    if (!langchain_agent.is_none()) {
        // A compiled graph has no single prompt or model of its own (each node may call a
        // different one); it answers with its tools only.
        py::object cls =
            ClassDef("LangchainAgentState")
                .bases("AbstractAgentState[LangchainAgent]")
                .doc("A captured compiled LangGraph graph.")
                .property(reader("system_prompt", "None: a graph has no single system prompt.",
                                 [](py::object) { return py::object(py::none()); }))
                .property(
                    reader("tools", "The tools of the graph's tool-running nodes.", &graph_tools))
                .property(reader("model", "None: a graph has no single model.",
                                 [](py::object) { return py::object(py::none()); }))
                .build(m);
        factory.attr("register")(langchain_agent)(cls);
    }
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.agentstate_objects", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::agentstate_objects
