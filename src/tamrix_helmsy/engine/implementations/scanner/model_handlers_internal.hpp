// The model-method handlers as the tracer calls them at a call event, without going through
// Python when the handler is one of this module's own.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::model_handlers {

namespace py = pybind11;

// handler(frame=frame, scan_results=scan_results): natively for the module's own handlers.
void call_handler(py::handle handler, py::handle frame, py::handle scan_results);

} // namespace tamrix_helmsy::engine::implementations::scanner::model_handlers
