// tamrix_helmsy.engine.daemons.full.supervisor: the console script's entry. It runs the editor
// daemon (`daemon.main`) as a child process on the same two ports and keeps it serving.
//
// The daemon runs the user's scripts in its own process, so a script can end it (os._exit, a
// fatal signal, the out-of-memory killer) or hold it in code that never returns to Python (a
// sleep in C). The child tells the supervisor on a status pipe when it serves and which request
// it is working on (daemon_io_internal.hpp). When the child ends without `exit`, the supervisor
// publishes the failure reply of the request it was working on, on the publish port that the
// child held, and starts a fresh child: stored scans and test logs are in the databases, and
// the in-memory scan results come back with the next scan. A request that overruns its time
// budget by the grace period has its process ended the same way. `exit` ends both; a child
// that ends before it serves (a busy port, `--help`) ends the supervisor with its status.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/daemon_io_internal.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace tamrix_helmsy::engine::daemons::full::supervisor {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kChild = "from tamrix_helmsy.engine.daemons.full.daemon import main; main()";
// How long a failure reply waits for the editor to subscribe again to the publish port.
constexpr double kSubscriberWait = 5.0;
// A fresh child that cannot start serving is tried this many more times, half a second apart.
constexpr int kRestartAttempts = 3;
// How often the child is looked at when the system offers no process descriptor to wait on.
constexpr double kPollInterval = 0.1;
constexpr double kNever = std::numeric_limits<double>::infinity();

void say(const std::string &line) {
    O out = bridge::import_module("sys").attr("stdout");
    out.attr("write")(py::str(line + "\n"));
    out.attr("flush")();
}

double now() { return bridge::import_attr("time", "monotonic")().cast<double>(); }

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The publish port given to the daemon, read as the daemon reads it; none when the options do
// not parse (the child then ends before it serves, and the supervisor with it).
O publish_port(O arguments) {
    O parser = bridge::import_attr("argparse", "ArgumentParser")("add_help"_a = false,
                                                                 "exit_on_error"_a = false);
    parser.attr("add_argument")("--publish-port", "type"_a = bridge::builtin("int"),
                                "default"_a = 5555);
    try {
        return parser.attr("parse_known_args")(arguments)[py::int_(0)].attr("publish_port");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) && !e.matches(PyExc_SystemExit)) {
            throw;
        }
        return py::none();
    }
}

// What one child did, as its status pipe and its end tell.
struct Watched {
    bool ready = false;     // it served
    bool bye = false;       // it ended on `exit`
    bool overran = false;   // the supervisor ended it: its request overran budget and grace
    O request = py::none(); // the request it was working on when it ended, or none
    double budget = 0;      // that request's budget
};

class Child {
public:
    explicit Child(O arguments) {
        O os = bridge::import_module("os");
        auto pipe = bridge::unpack(os.attr("pipe")(), 2);
        read_fd_ = pipe[0];
        O write_fd = pipe[1];
        O env = bridge::builtin("dict")(os.attr("environ"));
        env[py::str(io::kStatusFdVariable)] = py::str(write_fd);
        py::list command;
        command.append(bridge::import_attr("sys", "executable"));
        command.append("-c");
        command.append(kChild);
        for (py::handle argument : arguments) {
            command.append(argument);
        }
        try {
            process_ = bridge::import_attr("subprocess", "Popen")(
                command, "pass_fds"_a = py::make_tuple(write_fd), "env"_a = env);
        } catch (...) {
            os.attr("close")(write_fd);
            os.attr("close")(read_fd_);
            throw;
        }
        os.attr("close")(write_fd);
    }

    ~Child() {
        try {
            bridge::import_attr("os", "close")(read_fd_);
        } catch (py::error_already_set &) {
        }
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    O process() const { return process_; }

    // Follows the child until it ends.
    Watched watch() {
        O os = bridge::import_module("os");
        O select = bridge::import_attr("select", "select");
        O pidfd = py::none();
        if (py::hasattr(os, "pidfd_open")) {
            try {
                pidfd = os.attr("pidfd_open")(process_.attr("pid"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) {
                    throw;
                }
            }
        }
        Watched seen;
        double kill_at = kNever;
        bool eof = false;
        while (true) {
            double wait = kill_at == kNever ? kNever : std::max(0.0, kill_at - now());
            if (pidfd.is_none() || eof) {
                wait = std::min(wait, kPollInterval);
            }
            py::list fds;
            if (!eof) {
                fds.append(read_fd_);
            }
            if (!pidfd.is_none()) {
                fds.append(pidfd);
            }
            O timeout = wait == kNever ? O(py::none()) : O(py::float_(wait));
            py::list readable = select(fds, py::list(), py::list(), timeout)[py::int_(0)];
            if (!eof && readable.contains(read_fd_)) {
                eof = !read_records(seen, kill_at);
            }
            if (kill_at != kNever && now() >= kill_at && process_.attr("poll")().is_none()) {
                process_.attr("kill")();
                seen.overran = true;
                kill_at = kNever;
            }
            if (!process_.attr("poll")().is_none()) {
                // Records written just before the end are still in the pipe; a process that the
                // child forked may hold its end open, so nothing waits for the pipe to close.
                while (!eof && py::list(select(py::make_tuple(read_fd_), py::list(), py::list(),
                                               0)[py::int_(0)])
                                       .size() > 0) {
                    eof = !read_records(seen, kill_at);
                }
                break;
            }
        }
        if (!pidfd.is_none()) {
            os.attr("close")(pidfd);
        }
        return seen;
    }

private:
    // Reads what the pipe holds and acts on each complete record; false at the pipe's end.
    bool read_records(Watched &seen, double &kill_at) {
        O data = bridge::import_attr("os", "read")(read_fd_, 65536);
        if (py::len(data) == 0) {
            return false;
        }
        pending_ = pending_ + O(data);
        O json_loads = bridge::import_attr("json", "loads");
        while (true) {
            O at = pending_.attr("find")(py::bytes("\n"));
            const long index = at.cast<long>();
            if (index < 0) {
                return true;
            }
            O line = pending_[py::slice(0, index, 1)];
            pending_ = pending_[py::slice(index + 1, py::len(pending_), 1)];
            O record;
            try {
                record = json_loads(line);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) {
                    throw;
                }
                continue;
            }
            if (!py::isinstance<py::dict>(record)) {
                continue;
            }
            const std::string event = bridge::str(record.attr("get")("event"));
            if (event == "ready") {
                seen.ready = true;
            } else if (event == "bye") {
                seen.bye = true;
            } else if (event == "begin") {
                seen.request = record.attr("get")("request");
            } else if (event == "budget") {
                O budget = record.attr("get")("budget");
                O grace = record.attr("get")("grace");
                if (budget.is_none()) {
                    kill_at = kNever;
                } else {
                    seen.budget = budget.cast<double>();
                    kill_at = now() + seen.budget + (grace.is_none() ? 0.0 : grace.cast<double>());
                }
            } else if (event == "end") {
                seen.request = py::none();
                kill_at = kNever;
            }
        }
    }

    O read_fd_;
    O process_;
    O pending_ = py::bytes("");
};

// "exit status 3", "killed by SIGKILL".
std::string ending(O returncode) {
    const long code = returncode.cast<long>();
    if (code >= 0) {
        return "exit status " + std::to_string(code);
    }
    std::string name = "signal " + std::to_string(-code);
    try {
        name = bridge::str(bridge::import_attr("signal", "Signals")(-code).attr("name"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
    }
    return "killed by " + name;
}

std::string reason(const Watched &seen, O returncode) {
    if (seen.overran) {
        return "timed out after " + seconds_text(seen.budget) +
               " s; the daemon process was ended and restarted";
    }
    std::string action = bridge::str(seen.request.attr("get")("action"));
    std::string who = action == "scan" || action == "scan_cell" ? "the scanned script"
                      : action == "test" || action == "rca"     ? "the test"
                                                                : "the request";
    return who + " ended the daemon process (" + ending(returncode) + ")";
}

// Publishes one reply on the publish port that the ended child held: binds it, waits for the
// editor's subscriber to reconnect, sends, and lets the reply go before closing.
void publish_once(O port, O reply) {
    O zmq = bridge::import_module("zmq");
    O context = zmq.attr("Context")();
    O socket = py::none();
    try {
        socket = context.attr("socket")(zmq.attr("XPUB"));
        socket.attr("setsockopt")(zmq.attr("LINGER"), 2000);
        socket.attr("bind")(py::str("tcp://127.0.0.1:") + py::str(port));
        if (bridge::truthy(socket.attr("poll")(static_cast<int>(kSubscriberWait * 1000)))) {
            socket.attr("recv")();
            socket.attr("send")(bridge::import_attr("json", "dumps")(reply).attr("encode")("utf8"));
        } else {
            say("No editor to tell of the failed request: nothing subscribed to port " +
                bridge::str(port));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        say("The failure reply was not sent: " + bridge::str(e.value()));
    }
    if (!socket.is_none()) {
        socket.attr("close")();
    }
    context.attr("term")();
}

int exit_code(O returncode) {
    const long code = returncode.cast<long>();
    return code >= 0 ? static_cast<int>(code) : 128 - static_cast<int>(code);
}

int supervise() {
    O arguments = bridge::builtin("list")(bridge::import_attr("sys", "argv"))
                      .attr("__getitem__")(bridge::builtin("slice")(1, py::none()));
    O port = publish_port(arguments);
    bool started_once = false;
    int attempts = 0;
    while (true) {
        Child child(arguments);
        Watched seen;
        try {
            seen = child.watch();
        } catch (py::error_already_set &e) {
            // The operator's Ctrl-C (or any failure of the supervisor): the child goes too.
            O process = child.process();
            if (process.attr("poll")().is_none()) {
                process.attr("terminate")();
                try {
                    process.attr("wait")(5);
                } catch (py::error_already_set &) {
                    process.attr("kill")();
                }
            }
            throw;
        }
        O returncode = child.process().attr("returncode");
        if (seen.bye) {
            return exit_code(returncode);
        }
        if (!seen.ready) {
            // Start-up failed: a first start reports it as the daemon would; a restart may meet
            // the port still held for a moment.
            if (!started_once || ++attempts > kRestartAttempts) {
                return exit_code(returncode) == 0 && started_once ? 1 : exit_code(returncode);
            }
            bridge::import_attr("time", "sleep")(0.5);
            continue;
        }
        started_once = true;
        attempts = 0;
        const bool in_flight = !seen.request.is_none();
        if (seen.overran) {
            say("Request '" + bridge::str(seen.request.attr("get")("action")) +
                "' overran its time budget; the daemon process was ended");
        }
        say("The daemon process ended (" + ending(returncode) + ")" +
            (in_flight
                 ? " during a '" + bridge::str(seen.request.attr("get")("action")) + "' request"
                 : std::string()) +
            "; starting a new one");
        if (in_flight && !port.is_none()) {
            std::string text = reason(seen, returncode);
            py::list traceback;
            traceback.append(py::str(text + "\n"));
            O reply = request_handlers::failure_reply(seen.request, py::str(text), traceback);
            if (!reply.is_none()) {
                publish_once(port, reply);
            }
        }
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The editor daemon's supervisor: keeps the daemon process serving";
    bridge::def(m, Function("main")
                       .returns("int")
                       .doc("Run the editor daemon in a child process and start a new one "
                            "whenever the user's code ends it; returns the exit status")
                       .impl([]() { return supervise(); }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons.full.supervisor",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::daemons::full::supervisor
