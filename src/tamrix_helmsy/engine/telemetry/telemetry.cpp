// tamrix_helmsy.engine.telemetry.telemetry: the telemetry sender. Each event is posted to the
// dashboard; one that cannot be delivered is stored in the engine database, and one that cannot
// be stored either is kept in memory. Reporting never fails the reporting scan or test. The
// session key is never logged.
//
// A sender made with `background=True` (the editor daemon's) posts from a thread of its own: an
// event is queued and the caller goes on at once, so no request waits on the dashboard. Its
// requests wait at most BACKGROUND_TIMEOUT seconds to connect and as long for each read; the
// queue holds QUEUE_SIZE jobs, and an event that finds it full is stored at once for the next
// start. `close` lets the thread finish what is queued for a few seconds and stores the rest.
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
constexpr double kBackgroundTimeout = 2.0;
constexpr int kQueueSize = 256;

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

// The time-out of the sender's requests: the client's own unless the sender posts in the
// background.
O request_timeout(O self) { return py::getattr(self, "_request_timeout", py::none()); }

O session_key(O self) {
    if (self.attr("_session_key").is_none()) {
        debug(self, py::str(kLoggingIn));
        self.attr("_session_key") =
            client("login_to_dashboard")("timeout"_a = request_timeout(self));
    }
    return self.attr("_session_key");
}

// Storing an event that could not be delivered must not fail the reporting scan or test: when
// even the database cannot be reached the event stays in memory.
void keep(O self, O event) {
    if (event.is(py::getattr(self, "_handed_over", py::none()))) {
        return; // stored by `close` while its post was still waiting
    }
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

O new_event(O self, O event_type, O label) {
    O now = bridge::import_attr("datetime", "datetime")
                .attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"));
    return bridge::import_attr("tamrix_helmsy.engine.telemetry.metrics", "Event")(
        "event_type"_a = event_type, "label"_a = label, "user_id"_a = self.attr("_user_id"),
        "session_id"_a = self.attr("_session_id"), "timestamp"_a = now,
        "tamrix_token"_a = self.attr("_tamrix_token"));
}

// Posts one event, or stores it when it cannot be delivered.
void deliver(O self, O event) {
    try {
        if (session_key(self).is_none()) {
            debug(self, py::str("Unable to get valid telemetry key. Caching telemetry event."));
            keep(self, event);
            return;
        }
        O response = client("send_user_telemetry_to_dashboard")(
            "metrics"_a = event.attr("to_json_dict")(), "session_key"_a = self.attr("_session_key"),
            "timeout"_a = request_timeout(self));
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

// --- the background sender --------------------------------------------------------------------

const char *const kEventJob = "event";
const char *const kCallJob = "call";

// The sender thread: runs the queued jobs in order until it meets the end mark (None).
void work(O self) {
    O queue = self.attr("_queue");
    while (true) {
        O item = queue.attr("get")();
        if (item.is_none()) {
            return;
        }
        auto job = bridge::unpack(item, 2);
        try {
            if (bridge::str(job[0]) == kEventJob) {
                self.attr("_in_flight") = job[1];
                deliver(self, job[1]);
            } else {
                job[1]();
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                self.attr("_in_flight") = py::none();
                throw;
            }
            debug(self, py::str(e.value()));
        }
        self.attr("_in_flight") = py::none();
    }
}

// Queues a job for the sender thread, started on the first job; false when the queue is full or
// the sender is closed.
bool enqueue(O self, const char *kind, O payload) {
    if (bridge::truthy(self.attr("_closed"))) {
        return false;
    }
    if (self.attr("_sender").is_none()) {
        O worker = bridge::native([self]() -> O {
            work(self);
            return py::none();
        });
        O thread = bridge::import_attr("threading", "Thread")(
            "target"_a = worker, "name"_a = "tamrix-telemetry", "daemon"_a = true);
        thread.attr("start")();
        self.attr("_sender") = thread;
    }
    try {
        self.attr("_queue").attr("put_nowait")(py::make_tuple(py::str(kind), payload));
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(bridge::import_attr("queue", "Full"))) {
            throw;
        }
        return false;
    }
}

void report(O self, O event_type, O label) {
    O event = new_event(self, event_type, label);
    if (!bridge::truthy(self.attr("_background"))) {
        deliver(self, event);
    } else if (!enqueue(self, kEventJob, event)) {
        keep(self, event); // sent at the next start
    }
}

void submit(O self, O job) {
    if (!bridge::truthy(self.attr("_background"))) {
        job();
    } else if (!enqueue(self, kCallJob, job)) {
        debug(self, py::str("Telemetry queue is full: a dashboard report was dropped."));
    }
}

// Ends the sender: what is queued may go for up to `timeout` seconds; the events still queued
// then (and the one being posted, which may yet reach the dashboard) are stored for the next
// start, and the queued reports are dropped.
void close(O self, O timeout) {
    if (bridge::truthy(self.attr("_closed"))) {
        return;
    }
    self.attr("_closed") = true;
    O thread = self.attr("_sender");
    if (thread.is_none()) {
        return;
    }
    O queue = self.attr("_queue");
    O time = bridge::import_module("time");
    const double until = time.attr("monotonic")().cast<double>() + timeout.cast<double>();
    while (true) {
        try {
            queue.attr("put_nowait")(py::none());
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(bridge::import_attr("queue", "Full"))) {
                throw;
            }
        }
        if (time.attr("monotonic")().cast<double>() >= until) {
            break;
        }
        time.attr("sleep")(0.05);
    }
    const double left = until - time.attr("monotonic")().cast<double>();
    thread.attr("join")(left > 0 ? left : 0.0);
    if (!bridge::truthy(thread.attr("is_alive")())) {
        return;
    }
    while (true) {
        O item;
        try {
            item = queue.attr("get_nowait")();
        } catch (py::error_already_set &e) {
            if (!e.matches(bridge::import_attr("queue", "Empty"))) {
                throw;
            }
            break;
        }
        if (!item.is_none() && bridge::str(item[py::int_(0)]) == kEventJob) {
            keep(self, item[py::int_(1)]);
        }
    }
    O in_flight = self.attr("_in_flight");
    if (!in_flight.is_none()) {
        keep(self, in_flight);
        self.attr("_handed_over") = in_flight;
    }
    // The thread ends once its post gives up.
    queue.attr("put_nowait")(py::none());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The telemetry sender of the engine";
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional"});
    bridge::import_names(m, "uuid", {"UUID"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.metrics", {"Event", "Metric"});
    bridge::import_names(m, "tamrix_helmsy.engine.client.http_client",
                         {"SUCCESSFUL_RESPONSE_CODES"});

    ClassDef("Telemetry")
        .bases("BaseTelemetry")
        .doc("Posts each activity to the dashboard, storing what cannot be delivered")
        .attr("BACKGROUND_TIMEOUT", py::float_(kBackgroundTimeout))
        .attr("QUEUE_SIZE", py::int_(kQueueSize))
        .method(Function("__init__", "self, tamrix_token: Optional[str], session_id: UUID, "
                                     "user_id: UUID, background: bool = False")
                    .impl([](O self, O token, O session_id, O user_id, O background) {
                        self.attr("_metrics") = py::list();
                        self.attr("_tamrix_token") = token;
                        self.attr("_session_id") = session_id;
                        self.attr("_user_id") = user_id;
                        self.attr("_session_key") = py::none();
                        self.attr("logger") = bridge::import_attr("logging", "getLogger")(
                            "tamrix_helmsy.engine.telemetry.telemetry");
                        const bool in_background = bridge::truthy(background);
                        self.attr("_background") = py::bool_(in_background);
                        self.attr("_request_timeout") =
                            in_background ? O(self.attr("BACKGROUND_TIMEOUT")) : O(py::none());
                        self.attr("_queue") =
                            bridge::import_attr("queue", "Queue")(self.attr("QUEUE_SIZE"));
                        self.attr("_sender") = py::none();
                        self.attr("_in_flight") = py::none();
                        self.attr("_handed_over") = py::none();
                        self.attr("_closed") = false;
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
                    .doc("Report one activity: post it, or store it when it cannot be posted "
                         "(a background sender queues it and returns at once)")
                    .impl([](O self, O event_type, O label) { report(self, event_type, label); }))
        .method(Function("submit", "self, job: Callable[[], Any]")
                    .returns("None")
                    .doc("Run a dashboard job (a function of no arguments) on the sender: at "
                         "once, or queued behind the events of a background sender; a job that "
                         "finds the queue full is dropped")
                    .impl([](O self, O job) { submit(self, job); }))
        .method(Function("close", "self, timeout: float = 3.0")
                    .returns("None")
                    .doc("End the background sender: let it post what is queued for up to "
                         "`timeout` seconds, then store the events it could not post")
                    .impl([](O self, O timeout) { close(self, timeout); }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry.telemetry",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::telemetry::telemetry
