// Package tamrix_helmsy.engine.telemetry: the telemetry vocabulary of the engine. Its export
// list comes with the sender; until then the names are imported from their modules.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::telemetry {

void init(bridge::Module &m) { m.attr("__doc__") = "Usage telemetry of the engine"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::telemetry
