// tamrix_helmsy.engine.telemetry.telemetry: the telemetry sender. Each event is posted to the
// dashboard at once; one that cannot be delivered is stored in the engine database, and one
// that cannot be stored either is kept in memory. Reporting never fails the reporting scan or
// test. The session key is never logged.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <functional>

namespace tamrix_helmsy::engine::telemetry::telemetry {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kLoggingIn = "Logging into telemetry dashboard.";

O client(const char *name) {
    return bridge::import_attr("tamrix_helmsy.engine.client.http_client", name);
}

O get_session() {
    return bridge::import_module("tamrix_helmsy.engine.db.db").attr("get_session")();
}

void debug(O self, O text) { self.attr("logger").attr("debug")(text); }

bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

O session_or_default(O db_session) { return db_session.is_none() ? get_session() : db_session; }

// Stores one event; a failed commit keeps the event in memory. A failure to get a session is
// the caller's to handle.
// Runs `work` on the session and commits; a failure rolls back and is logged. True when
// committed.
bool committed(O self, O session, const std::function<void()> &work) {
    try {
        work();
        session.attr("commit")();
        return true;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        O error = e.value();
        session.attr("rollback")();
        debug(self, py::str(error));
        return false;
    }
}

void save_or_cache(O self, O event) {
    O session = get_session();
    if (!committed(self, session, [&] { session.attr("add")(event.attr("to_model")()); })) {
        self.attr("_metrics").attr("append")(event);
    }
}

O session_key(O self) {
    if (self.attr("_session_key").is_none()) {
        debug(self, py::str(kLoggingIn));
        self.attr("_session_key") = client("login_to_dashboard")();
    }
    return self.attr("_session_key");
}

// Storing an event that could not be delivered must not fail the reporting scan or test: when
// even the database cannot be reached the event stays in memory.
void keep(O self, O event) {
    try {
        self.attr("save_or_cache_telemetry")(event);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        debug(self, py::str(e.value()));
        self.attr("_metrics").attr("append")(event);
    }
}

void report(O self, O event_type, O label) {
    O now = bridge::import_attr("datetime", "datetime")
                .attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"));
    O event = bridge::import_attr("tamrix_helmsy.engine.telemetry.metrics", "Event")(
        "event_type"_a = event_type, "label"_a = label, "user_id"_a = self.attr("_user_id"),
        "session_id"_a = self.attr("_session_id"), "timestamp"_a = now,
        "tamrix_token"_a = self.attr("_tamrix_token"));
    try {
        if (session_key(self).is_none()) {
            debug(self, py::str("Unable to get valid telemetry key. Caching telemetry event."));
            keep(self, event);
            return;
        }
        O response =
            client("send_user_telemetry_to_dashboard")("metrics"_a = event.attr("to_json_dict")(),
                                                       "session_key"_a = self.attr("_session_key"));
        // The dashboard accepted the event: a reply body that is not JSON changes nothing.
        O body;
        try {
            body = response.attr("json")();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) {
                throw;
            }
            body = response.attr("text");
        }
        debug(self, body);
        debug(self, py::str("Telemetry event successfully sent to dashboard."));
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        debug(self, py::str(e.value()));
        keep(self, event);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The telemetry sender of the engine";
    bridge::import_names(m, "typing", {"Any", "List", "Optional"});
    bridge::import_names(m, "uuid", {"UUID"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.metrics", {"Event", "Metric"});
    bridge::import_names(m, "tamrix_helmsy.engine.client.http_client",
                         {"SUCCESSFUL_RESPONSE_CODES"});

    ClassDef("Telemetry")
        .bases("BaseTelemetry")
        .doc("Posts each activity to the dashboard, storing what cannot be delivered")
        .method(Function("__init__",
                         "self, tamrix_token: Optional[str], session_id: UUID, user_id: UUID")
                    .impl([](O self, O token, O session_id, O user_id) {
                        self.attr("_metrics") = py::list();
                        self.attr("_tamrix_token") = token;
                        self.attr("_session_id") = session_id;
                        self.attr("_user_id") = user_id;
                        self.attr("_session_key") = py::none();
                        self.attr("logger") = bridge::import_attr("logging", "getLogger")(
                            "tamrix_helmsy.engine.telemetry.telemetry");
                    }))
        .property(Function("metrics", "self")
                      .returns("List[Metric]")
                      .doc("The events that could be neither posted nor stored")
                      .impl([](O self) { return self.attr("_metrics"); }))
        .property(Function("user_id", "self")
                      .returns("UUID")
                      .doc("The anonymous user id copied into every event")
                      .impl([](O self) { return self.attr("_user_id"); }))
        .property(Function("session_id", "self")
                      .returns("UUID")
                      .doc("The id of this daemon run copied into every event")
                      .impl([](O self) { return self.attr("_session_id"); }))
        .method(Function("flush", "self")
                    .returns("None")
                    .doc("Forget the events kept in memory")
                    .impl([](O self) { self.attr("_metrics") = py::list(); }))
        .method(Function("save_all", "self, db_session: Optional[Any] = None")
                    .returns("None")
                    .doc("Store the events kept in memory and forget them once stored")
                    .impl([](O self, O db_session) {
                        if (py::len(self.attr("_metrics")) == 0) {
                            return;
                        }
                        O session = session_or_default(db_session);
                        bool stored = committed(self, session, [&] {
                            py::list rows;
                            for (py::handle event : self.attr("_metrics")) {
                                rows.append(event.attr("to_model")());
                            }
                            session.attr("add_all")(rows);
                        });
                        if (stored) {
                            self.attr("flush")();
                        }
                    }))
        .method(Function("select_all", "self, db_session: Optional[Any] = None")
                    .returns("Optional[List[Any]]")
                    .doc("Every stored event row, or None when the query failed")
                    .impl([](O self, O db_session) -> O {
                        O session = session_or_default(db_session);
                        try {
                            O cls = bridge::import_attr(
                                "tamrix_helmsy.engine.db.models.telemetry_event", "TelemetryEvent");
                            O rows = session.attr("query")(cls).attr("all")();
                            session.attr("close")();
                            return rows;
                        } catch (py::error_already_set &e) {
                            if (!is_exception(e)) {
                                throw;
                            }
                            debug(self, py::str(e.value()));
                            return py::none();
                        }
                    }))
        .method(Function("delete_all", "self, db_session: Optional[Any] = None")
                    .returns("None")
                    .doc("Delete every stored event row")
                    .impl([](O self, O db_session) {
                        O session = session_or_default(db_session);
                        committed(self, session, [&] {
                            O cls = bridge::import_attr(
                                "tamrix_helmsy.engine.db.models.telemetry_event", "TelemetryEvent");
                            session.attr("query")(cls).attr("delete")();
                        });
                    }))
        .method(Function("save_or_cache_telemetry", "self, event: Event")
                    .returns("None")
                    .doc("Store one event; when the commit fails keep it in memory")
                    .impl([](O self, O event) { save_or_cache(self, event); }))
        .method(Function("get_session_key", "self")
                    .returns("Optional[str]")
                    .doc("The dashboard session key, signing in when none is held")
                    .impl([](O self) { return session_key(self); }))
        .method(Function("event", "self, event_type: str, label: str")
                    .returns("None")
                    .doc("Report one activity: post it, or store it when it cannot be posted")
                    .impl([](O self, O event_type, O label) { report(self, event_type, label); }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry.telemetry",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::telemetry::telemetry
