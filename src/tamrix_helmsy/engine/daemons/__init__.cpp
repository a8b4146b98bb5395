// Package tamrix_helmsy.engine.daemons: the editor daemon. It defines nothing itself.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::daemons {

void init(bridge::Module &m) { m.attr("__doc__") = "The editor daemon"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::daemons
