// tamrix_helmsy.engine.db.models.telemetry_event: telemetry events kept for a later post when
// the dashboard could not be reached.
//
// The access token is not a column: a cached event must not keep a credential on disk, and the
// post of the cached events attaches the token current at that time.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models::telemetry_event {

using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Telemetry events stored until they can be sent";
    engine_record_namespace(m);

    ClassDef("TelemetryEvent")
        .bases("Base")
        .doc("A telemetry event that could not be sent yet")
        .attr("__tablename__", py::str("telemetry_event"))
        .field("user_id", "Mapped[bytes]", expr(m, "mapped_column(BinaryId, primary_key=True)"))
        .field("session_id", "Mapped[bytes]", expr(m, "mapped_column(BinaryId, primary_key=True)"))
        .field("timestamp", "Mapped[datetime]",
               expr(m, "mapped_column(UTCTimestamp, primary_key=True)"))
        .field("event_type", "Mapped[Optional[str]]", expr(m, "mapped_column(VARCHAR)"))
        .field("label", "Mapped[Optional[str]]", expr(m, "mapped_column(VARCHAR)"))
        .method(Function("to_json", "self")
                    .returns("dict[str, object]")
                    .doc("The cached form of this event, as the dashboard's activity endpoint "
                         "takes it; the access token is left empty for the sender to attach")
                    .impl([](py::object self) {
                        py::dict out;
                        out["userIndentifier"] = ascii85_text(self.attr("user_id"));
                        out["sessionID"] = ascii85_text(self.attr("session_id"));
                        out["eventType"] = self.attr("event_type");
                        out["label"] = self.attr("label");
                        out["timestamp"] = iso_text(self.attr("timestamp"));
                        out["accessToken"] = py::none();
                        return out;
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.telemetry_event",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::telemetry_event
