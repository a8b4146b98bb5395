// The handlers module's second file: the settings, support-information and sign-in handlers.
#pragma once

#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::daemons::request_handlers::handlers {

// Defines the five handlers in the handlers module `m` and adds them to its `__all__`.
void init_settings_and_login(bridge::Module &m);

} // namespace tamrix_helmsy::engine::daemons::request_handlers::handlers
