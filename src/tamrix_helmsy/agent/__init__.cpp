// Package tamrix_helmsy.agent: the language-model agents of the code-inspection service, their
// prompts and their providers. It exports nothing itself, so importing it loads no agent library.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::agent {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Language-model agents, their prompts and their providers.";
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::agent
