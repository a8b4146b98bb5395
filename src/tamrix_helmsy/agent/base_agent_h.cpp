// tamrix_helmsy.agent.base_agent_h: the common base of the looping documentation agents. It asks
// nothing of its subclasses and needs no initialiser: each agent builds its own language-model
// agent and keeps it, with its retry count, on the instance.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::base_agent_h {

namespace py = pybind11;
using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The base class of the looping documentation agents.";
    bridge::import_names(m, "typing", {"Any"});
    ClassDef("BaseAgent")
        .doc("The base of an agent that owns one language-model agent (`agent`) and its number "
             "of output retries (`max_query_retries`); subclasses set both.")
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.base_agent_h",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::base_agent_h
