// Package tamrix_helmsy.agent.prompts: the prompt classes and the store of system prompts.
// Importing it reads no prompt file; the template loader is imported from its own module.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::prompts {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Prompt classes and the packaged system prompts.";
    const std::string package = "tamrix_helmsy.agent.prompts";
    bridge::import_names(m, package + ".prompt", {"Prompt"});
    bridge::import_names(m, package + ".pydantic_prompt", {"PydanticPrompt"});
    bridge::import_names(m, package + ".prompt_store", {"get_prompt"});
    py::list exports;
    for (const char *name : {"Prompt", "PydanticPrompt", "get_prompt"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.prompts",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::agent::prompts
