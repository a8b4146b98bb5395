// tamrix_helmsy.engine.entities.scanner.agentstate_factory: the registry from language-model
// agent type to agent-state class (the same shape as the data-state registry).
#include "bridge/registry.hpp"
#include "tamrix_helmsy/engine/entities/scanner/state_registry_internal.hpp"

namespace tamrix_helmsy::engine::entities::scanner::agentstate_factory {

void init(bridge::Module &m) {
    m.attr("__doc__") = "The registry of agent-state classes by captured agent type.";
    build_state_registry(
        m, {"AgentStateFactory", "create_agentstate", "_AgentStateParams", "AbstractAgentState",
            "Agent state for ",
            "Class-level registry from language-model agent type to the agent-state class that "
            "records it."});
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.agentstate_factory", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::agentstate_factory
