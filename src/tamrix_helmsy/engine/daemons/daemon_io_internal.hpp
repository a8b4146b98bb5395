// What the editor daemon keeps out of reach of the user's code that it runs in its own process.
//
// The daemon's `main` captures, before it serves any request: a console stream on a duplicate
// of standard output, a JSON encoder and decoder of its own, the standard streams and the SIGINT
// disposition as it found them, its process id, and (under the supervisor) the status pipe. Its
// console lines, replies and request decoding go through these, so a scanned script that closes
// `sys.stdout` or replaces `json.dumps` changes nothing for the daemon; after every request the
// standard streams and SIGINT are put back for the next script. Without `main` (a library caller,
// a test in process) nothing is captured and the plain interpreter objects serve.
//
// The status pipe tells the supervisor (`tamrix_helmsy.engine.daemons.full.supervisor`) what
// the daemon is doing, one JSON object per line: {"event": "ready"} once it serves,
// {"event": "begin", "request": {...}} before a request that has a failure reply and
// {"event": "end"} after it, {"event": "budget", "budget": s, "grace": s} while the user's code
// of a scan or test runs under its time budget and {"event": "budget", "budget": null} when it
// is done, and {"event": "bye"} on `exit`.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::daemons::io {

namespace py = pybind11;

// The environment variable through which the supervisor hands its child the status pipe.
constexpr const char *kStatusFdVariable = "TAMRIX_DAEMON_STATUS_FD";

// Captures the objects above; the first step of the daemon's `main`. Under the supervisor it
// also makes the process ignore SIGINT (the supervisor answers the operator's Ctrl-C), declares
// every KeyboardInterrupt the user's code's own (`bridge::interrupts_come_from_user_code`) and
// ends the process with the supervisor.
void capture();

// Whether `capture` ran in this process.
bool captured();

// Whether the daemon runs under the supervisor.
bool supervised();

// The JSON text of `value`, with the captured encoder when there is one.
py::object to_json(py::handle value);

// The decoded JSON value of a received message (bytes), with the captured decoder when there is
// one.
py::object from_json(py::handle data);

// Writes one record to the supervisor; nothing when unsupervised. A supervisor that is gone
// is not an error here (the process ends with it).
void status(py::handle record);

// Puts back the standard streams and the SIGINT disposition that start-up found, where the
// user's code changed or closed them.
void restore_process_state();

// In a process that the user's code forked from the daemon (os.fork in a scanned script), ends
// that process at once, before it reaches the sockets, the console or the supervisor.
void end_if_forked();

// The time budget of a scan or a test in seconds (TAMRIX_SCAN_TIMEOUT, default 600; 0 for none)
// and the supervisor's grace period after it (TAMRIX_SCAN_GRACE, default 30).
double request_budget();
double request_grace();

// The time budget of the user's code of one request, for one scope: the supervisor ends the
// process when the scope outlasts the budget and the grace period.
class Budget {
public:
    Budget();
    ~Budget();
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;
    double seconds() const { return seconds_; }

private:
    double seconds_;
};

} // namespace tamrix_helmsy::engine::daemons::io
