// Package tamrix_helmsy.engine.daemons.request_handlers: every request handler of the daemon
// under one import. Handlers whose modules land later resolve when first used and say that
// they are not available yet until then.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::daemons::request_handlers {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Request handlers of the editor daemon";
    const std::string handlers = "tamrix_helmsy.engine.daemons.request_handlers.handlers";
    const std::string chat = "tamrix_helmsy.engine.daemons.request_handlers.chat_handler";
    std::vector<std::pair<std::string, std::string>> names{
        {"handle_code_assessment", handlers},
        {"handle_run_dsa", handlers},
        {"handle_run_llm_chat", chat},
        {"handle_run_rca", handlers},
        {"handle_run_test", handlers},
        {"handle_scan", handlers},
        {"handle_scan_cell", handlers},
        {"handle_support_info", handlers},
        {"handle_update_llm_config", handlers},
        {"handle_authenticate", handlers},
        {"handle_get_authentication_status", handlers},
        {"handle_logout", handlers},
    };
    bridge::lazy_exports(m, names);
    py::list exports;
    for (const auto &entry : names) {
        exports.append(entry.first);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons.request_handlers",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::daemons::request_handlers
