// Package tamrix_helmsy.engine.client: the engine's HTTP client of the dashboard service.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::client {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Client of the dashboard web service";
    bridge::lazy_exports(
        m, {{"send_user_telemetry_to_dashboard", "tamrix_helmsy.engine.client.http_client"}});
    py::list exports;
    exports.append("send_user_telemetry_to_dashboard");
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.client",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::client
