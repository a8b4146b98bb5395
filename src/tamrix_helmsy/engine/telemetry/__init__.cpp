// Package tamrix_helmsy.engine.telemetry: the telemetry vocabulary of the engine, its sender
// and the anonymous user id. Loading it loads its modules in order.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::telemetry {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Usage telemetry of the engine";
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.metrics", {"Event", "Metric"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.telemetry", {"Telemetry"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.utils", {"get_anonymous_user_id"});
    py::list exports;
    for (const char *name :
         {"BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::telemetry
