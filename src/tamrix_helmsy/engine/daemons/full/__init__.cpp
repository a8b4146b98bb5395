// Package tamrix_helmsy.engine.daemons.full: the daemon's entry. It defines nothing itself.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::daemons::full {

void init(bridge::Module &m) { m.attr("__doc__") = "The editor daemon's entry and message loop"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons.full",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::daemons::full
