// Package tamrix_helmsy.engine: the code-inspection engine behind the editor daemon.
//
// Loading it gives the root logger the basic configuration at level INFO, so the engine's
// progress records reach standard error; a process that configured logging first keeps its own
// handlers.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine {

namespace py = pybind11;
using namespace pybind11::literals;

void init(bridge::Module &m) {
    py::object logging = bridge::import_module("logging");
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::engine
