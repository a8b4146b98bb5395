// tamrix_helmsy.engine.telemetry.metrics: the telemetry records and their forms: the live JSON
// form posted at once and the row kept when that post fails.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::telemetry::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// The live form: ids as canonical UUID text, the time as its isoformat with the zone it has.
py::dict live_form(py::handle event) {
    py::dict out;
    out["userIndentifier"] = py::str(event.attr("user_id"));
    out["timestamp"] = event.attr("timestamp").attr("isoformat")();
    out["sessionID"] = py::str(event.attr("session_id"));
    out["accessToken"] = event.attr("tamrix_token");
    out["eventType"] = event.attr("event_type");
    out["label"] = event.attr("label");
    return out;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Telemetry records and their JSON and stored forms";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "uuid", {"UUID"});
    bridge::import_names(m, "datetime", {"datetime"});
    bridge::import_names(m, "tamrix_helmsy.engine.db.models.telemetry_event", {"TelemetryEvent"});

    ClassDef("Metric").bases("ABC").doc("The common type of telemetry records").build(m);

    py::object telemetry_event = m.attr("TelemetryEvent");
    bridge::make_dataclass(
        m, ClassDef("Event")
               .bases("Metric")
               .doc("One reported activity")
               .field("event_type", "str")
               .field("label", "str")
               .field("user_id", "UUID")
               .field("session_id", "UUID")
               .field("timestamp", "datetime")
               // A credential: kept out of the printed form, so logging an event shows no token.
               .field("tamrix_token", "Optional[str]",
                      bridge::import_attr("dataclasses", "field")("repr"_a = false))
               .method(Function("to_model", "self")
                           .returns("TelemetryEvent")
                           .doc("A new, unsaved row for this event, without the access token")
                           .impl([telemetry_event](py::object self) {
                               return telemetry_event(
                                   "event_type"_a = self.attr("event_type"),
                                   "label"_a = self.attr("label"),
                                   "timestamp"_a = self.attr("timestamp"),
                                   "user_id"_a = self.attr("user_id").attr("bytes"),
                                   "session_id"_a = self.attr("session_id").attr("bytes"));
                           }))
               .method(Function("to_dict", "self")
                           .returns("dict")
                           .doc("The six fields by name, values as held")
                           .impl([](py::object self) {
                               return bridge::import_attr("dataclasses", "asdict")(self);
                           }))
               .method(Function("to_json", "self")
                           .returns("str")
                           .doc("The live form as one line of JSON text")
                           .impl([](py::object self) {
                               return bridge::import_attr("json", "dumps")(live_form(self));
                           }))
               .method(Function("to_json_dict", "self")
                           .returns("dict")
                           .doc("The live form posted to the dashboard's activity endpoint")
                           .impl([](py::object self) { return live_form(self); })));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::telemetry::metrics
