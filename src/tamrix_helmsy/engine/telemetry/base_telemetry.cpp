// tamrix_helmsy.engine.telemetry.base_telemetry: the sink through which components report
// what they did.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::telemetry::base_telemetry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The abstract telemetry sink";
    bridge::import_names(m, "abc", {"ABC"});
    ClassDef("BaseTelemetry")
        .bases("ABC")
        .doc("A sink for usage telemetry: components report each activity through event")
        .abstractmethod(Function("event", "self, event_type: str, label: str")
                            .returns("None")
                            .doc("Report one activity of the given type with the given label")
                            .impl([](py::object, py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry.base_telemetry",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::telemetry::base_telemetry
