// tamrix_helmsy.engine.daemons.full.daemon: the editor daemon's entry, start-up and message
// loop.
//
// The loop reads one request at a time and runs its handler to completion before it reads the
// next. A handler that is a coroutine runs on the event loop; while it is suspended the loop
// waits for it, so requests stay strictly ordered. A request that fails outside every guard of
// its handler (a missing context service, a handler not available yet, an error of the test
// log) prints one line and is answered with its action's failure reply where the protocol has
// one: no single request ends the daemon. Only `exit` and the operator's interrupt do.
//
// The console script runs `main` under the supervisor (module `supervisor`), which restarts the
// process when the user's code ends it; `main` then reports what it serves on the status pipe
// (daemon_io_internal.hpp). Replies, console lines and request decoding use what start-up
// captured, out of the scanned scripts' reach.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/daemon_io_internal.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_internal.hpp"

#include <memory>
#include <string>

namespace tamrix_helmsy::engine::daemons::full::daemon {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;
using request_handlers::answerable;
using request_handlers::formatted_traceback;

namespace {

constexpr const char *kHandlers = "tamrix_helmsy.engine.daemons.request_handlers";
constexpr double kCollectAfterSeconds = 0.25;

O util(const char *name) { return bridge::import_attr("tamrix_helmsy.engine.daemons.utils", name); }

void output(O text) { util("output")(text); }

O json_line(const char *message) {
    py::dict line;
    line["error"] = message;
    return io::to_json(line);
}

// The actions whose requests may run the user's code and have a failure reply: the supervisor
// learns of each before it runs, so it can answer it when the process ends under it.
bool answered(const std::string &action) {
    return action == "scan" || action == "scan_cell" || action == "test" || action == "rca" ||
           action == "run_dsa" || action == "run_assessment_agent" || action == "llm_chat";
}

// The request's action when it is one that `answered` names, else the empty text.
std::string tracked_action(O request) {
    if (!py::isinstance<py::dict>(request)) {
        return "";
    }
    O action = request.attr("get")("action");
    if (!py::isinstance<py::str>(action)) {
        return "";
    }
    std::string name = action.cast<std::string>();
    return answered(name) ? name : "";
}

// What the supervisor needs of a request to send its failure reply.
py::dict request_summary(O request, const std::string &action) {
    py::dict summary;
    summary["action"] = py::str(action);
    for (const char *key : {"test_id", "path", "filename"}) {
        if (request.contains(key)) {
            summary[key] = request[key];
        }
    }
    if (action == "scan") {
        py::dict path;
        path["file"] = util("get_value_from_json")(request, "path", "file");
        summary["path"] = path;
    }
    return summary;
}

O handler(const char *name) { return bridge::import_module(kHandlers).attr(name); }

O done_future() {
    O future = bridge::import_attr("asyncio", "get_running_loop")().attr("create_future")();
    future.attr("set_result")(py::none());
    return future;
}

// How each action is handled: the handler's name, its keyword arguments from the request and
// the context, and whether the loop awaits it.
O dispatch(O module, O action_json, O context) {
    std::string action = action_json.attr("get")("action").cast<std::string>();
    O publisher = context.attr("publisher");
    auto call = [&](const char *name, py::dict kwargs) {
        return bridge::call(handler(name), py::tuple(), kwargs);
    };
    if (action == "scan") {
        O scanner = context.attr("code_scanner");
        O repository = context.attr("recommender_repository");
        call("handle_scan",
             py::dict("action_json"_a = action_json, "code_scanner"_a = scanner,
                      "recommender_repository"_a = repository,
                      "scan_results_dict"_a = context.attr("scan_results"),
                      "publisher_socket"_a = publisher, "telemetry"_a = context.attr("telemetry")));
    } else if (action == "scan_cell") {
        call("handle_scan_cell", py::dict("action_json"_a = action_json, "context"_a = context));
    } else if (action == "test") {
        O scan_results = context.attr("scan_results");
        O test_results = context.attr("test_results");
        O rca = context.attr("rca_recommender");
        call("handle_run_test",
             py::dict("action_json"_a = action_json, "scan_results_dict"_a = scan_results,
                      "test_results_dict"_a = test_results, "rca_recommender"_a = rca,
                      "telemetry"_a = context.attr("telemetry"), "publisher_socket"_a = publisher));
    } else if (action == "rca") {
        call("handle_run_rca",
             py::dict("action_json"_a = action_json,
                      "scan_results_dict"_a = context.attr("scan_results"),
                      "publisher_socket"_a = publisher, "telemetry"_a = context.attr("telemetry")));
    } else if (action == "run_dsa") {
        return call("handle_run_dsa", py::dict("action_json"_a = action_json,
                                               "scan_results_dict"_a = context.attr("scan_results"),
                                               "publisher_socket"_a = publisher));
    } else if (action == "ping") {
        output(py::str("Received Ping: ") + py::repr(action_json));
        util("publish_pong_message")(publisher);
    } else if (action == "get_logs") {
        O query_args = action_json.attr("get")("query_args");
        if (!py::isinstance<py::dict>(query_args)) {
            bridge::raise_type_error("query_args must be a JSON object");
        }
        util("publish_json")(util("_test_logs_reply")(query_args), publisher);
    } else if (action == "get_llm_status") {
        util("publish_llm_info")("publisher"_a = publisher);
    } else if (action == "update_LLM_config") {
        call("handle_update_llm_config", py::dict("action_json"_a = action_json));
        util("publish_llm_info")("publisher"_a = publisher);
    } else if (action == "run_assessment_agent") {
        call("handle_code_assessment",
             py::dict("action_json"_a = action_json,
                      "scan_results_dict"_a = context.attr("scan_results"),
                      "publisher_socket"_a = publisher));
    } else if (action == "llm_chat") {
        return call("handle_run_llm_chat",
                    py::dict("action_json"_a = action_json,
                             "scan_results_dict"_a = context.attr("scan_results"),
                             "publisher_socket"_a = publisher));
    } else if (action == "getSupportInfo") {
        call("handle_support_info", py::dict("publisher_socket"_a = publisher));
    } else if (action == "authenticate") {
        call("handle_authenticate", py::dict("context"_a = context));
    } else if (action == "getAuthenticationState") {
        call("handle_get_authentication_status", py::dict("publisher_socket"_a = publisher));
    } else if (action == "logout") {
        call("handle_logout", py::dict("publisher_socket"_a = publisher));
    } else if (action == "exit") {
        output(py::str("BYE!"));
        bridge::raise(module.attr("ExitProgram"), "");
    } else {
        output(py::str("Unknown action: ") + py::str(action_json.attr("get")("action")));
    }
    return done_future();
}

O handle_message(O module, O action_json, O context) {
    if (!py::isinstance<py::dict>(action_json)) {
        output(json_line("JSON message expected to be a dictionary"));
        return done_future();
    }
    O action = action_json.attr("get")("action");
    if (!py::isinstance<py::str>(action)) {
        output(json_line("Expecting string action name in the message"));
        return done_future();
    }
    output(py::str("Received Message '") + action + py::str("'"));
    return dispatch(module, action_json, context);
}

O get(O request, const char *key) { return request.attr("get")(key); }

// The failure reply the protocol gives the action, or none for actions it leaves unanswered.
O failure_reply(O request, py::error_already_set &e) {
    return request_handlers::failure_reply(request, request_handlers::failure_text(e.value(), true),
                                           formatted_traceback(e));
}

// The message loop. It runs synchronously while handlers complete without suspending and
// hands control to the event loop only while an awaited handler waits.
struct Driver : std::enable_shared_from_this<Driver> {
    O module, context, subscriber, poller, loop, done, pollin;
    bool own_decoding = false; // a ZeroMQ socket: decoded with the captured decoder
    std::string tracked;       // the action of a request the supervisor was told of

    // Tells the supervisor of a request that may run the user's code.
    void begin(O request) {
        tracked = tracked_action(request);
        if (tracked.empty() || !io::supervised()) {
            return;
        }
        py::dict record;
        record["event"] = "begin";
        record["request"] = request_summary(request, tracked);
        io::status(record);
    }

    // After such a request: the next one finds the process as start-up left it.
    void finish() {
        if (tracked.empty()) {
            return;
        }
        tracked.clear();
        io::end_if_forked();
        io::restore_process_state();
        py::dict record;
        record["event"] = "end";
        io::status(record);
    }

    O receive() {
        if (own_decoding) {
            return io::from_json(subscriber.attr("recv")());
        }
        return subscriber.attr("recv_json")();
    }

    void report_failure(O request, py::error_already_set &e) {
        O error = e.value();
        O action = py::isinstance<py::dict>(request) ? get(request, "action") : O(py::none());
        output(py::str("Request '") + py::str(action) + py::str("' failed: ") +
               request_handlers::error_message(error));
        try {
            O reply = failure_reply(request, e);
            if (!reply.is_none()) {
                util("publish_json")(reply, context.attr("publisher"));
            }
        } catch (py::error_already_set &again) {
            if (!answerable(again)) {
                throw;
            }
            output(py::str("Failure reply not sent: ") +
                   request_handlers::error_message(again.value()));
        }
    }

    // A scan or a test leaves a large graph of garbage behind (captured frames, profiles,
    // recommendation records). Left to the collector's own schedule, its full collections
    // would run in the middle of the next scan; collected here, after the replies went out,
    // the cost falls between requests. Quick requests (a ping, a refused or failed request)
    // leave little behind and are not followed by a collection, which would cost more than
    // they do.
    void after_request(double started) {
        finish();
        double elapsed = bridge::import_attr("time", "perf_counter")().cast<double>() - started;
        if (elapsed > kCollectAfterSeconds) {
            bridge::import_attr("gc", "collect")();
        }
    }

    // A callback that raises is dropped, so a broken login wait cannot fail every turn.
    void run_callbacks() {
        py::list callbacks = context.attr("_callbacks");
        if (py::len(callbacks) == 0) {
            return;
        }
        for (py::handle callback : py::list(callbacks.attr("copy")())) {
            try {
                callback(context);
            } catch (py::error_already_set &e) {
                if (!answerable(e)) {
                    throw;
                }
                output(py::str("Polling callback failed and was removed: ") +
                       request_handlers::error_message(e.value()));
                context.attr("remove_polling_callback")(callback);
            }
        }
    }

    // Advances the request's coroutine; true when it finished (or failed) and the loop goes
    // on, false when it waits or the daemon is to exit.
    bool advance(O coroutine, O request, double started) {
        O yielded;
        try {
            yielded = coroutine.attr("send")(py::none());
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopIteration)) {
                return true;
            }
            if (e.matches(module.attr("ExitProgram"))) {
                say_bye();
                done.attr("set_result")(py::none());
                return false;
            }
            if (!answerable(e)) {
                throw;
            }
            report_failure(request, e);
            return true;
        }
        auto self = shared_from_this();
        O resume = bridge::native([self, coroutine, request, started](py::args) {
            if (self->advance(coroutine, request, started)) {
                self->after_request(started);
                self->run_callbacks();
                self->serve();
            }
        });
        if (py::hasattr(yielded, "add_done_callback")) {
            yielded.attr("add_done_callback")(resume);
        } else {
            loop.attr("call_soon")(resume);
        }
        return false;
    }

    void say_bye() {
        py::dict record;
        record["event"] = "bye";
        io::status(record);
    }

    void serve() {
        while (true) {
            py::list events = poller.attr("poll")(1000);
            bool readable = false;
            for (py::handle event : events) {
                if (O(event[py::int_(0)]).is(subscriber)) {
                    readable = true;
                }
            }
            if (readable) {
                O request;
                bool received = false;
                try {
                    request = receive();
                    received = true;
                } catch (py::error_already_set &e) {
                    if (!answerable(e)) {
                        throw;
                    }
                    output(json_line("Message is not valid JSON"));
                }
                if (received) {
                    double started = bridge::import_attr("time", "perf_counter")().cast<double>();
                    begin(request);
                    O coroutine;
                    try {
                        coroutine = module.attr("handle_message")(request, context);
                    } catch (py::error_already_set &e) {
                        if (!answerable(e)) {
                            throw;
                        }
                        report_failure(request, e);
                    }
                    if (coroutine && !advance(coroutine, request, started)) {
                        return;
                    }
                    after_request(started);
                }
            }
            run_callbacks();
        }
    }
};

O driver(O module, O context, O subscriber) {
    util("publish_pong_message")("publisher"_a = context.attr("publisher"));
    output(py::str("TAMRIX Vexlo Waiting"));
    O zmq = bridge::import_module("zmq");
    auto state = std::make_shared<Driver>();
    state->module = module;
    state->context = context;
    state->subscriber = subscriber;
    state->poller = zmq.attr("Poller")();
    state->poller.attr("register")(subscriber, zmq.attr("POLLIN"));
    state->loop = bridge::import_attr("asyncio", "get_running_loop")();
    state->done = state->loop.attr("create_future")();
    state->own_decoding = io::captured() && py::isinstance(subscriber, zmq.attr("Socket"));
    py::dict ready;
    ready["event"] = "ready";
    io::status(ready);
    state->serve();
    return state->done;
}

void close_quietly(O socket) {
    if (socket && !socket.is_none()) {
        socket.attr("close")("linger"_a = 0);
    }
}

// Whether a thread that the interpreter would wait for at exit is still running: one that a
// scanned script started and left behind.
bool foreign_threads_running() {
    O threading = bridge::import_module("threading");
    O main_thread = threading.attr("main_thread")();
    for (py::handle thread : threading.attr("enumerate")()) {
        if (!thread.is(main_thread) && !bridge::truthy(thread.attr("daemon"))) {
            return true;
        }
    }
    return false;
}

void main_entry(O module) {
    io::capture();
    O os = bridge::import_module("os");
    O environ = os.attr("environ");
    O dotenv_path = util("get_or_create_dotenv")();
    bridge::import_attr("dotenv", "load_dotenv")(dotenv_path, "override"_a = true);
    O executable = bridge::import_attr("sys", "executable");
    environ[py::str("PYSPARK_PYTHON")] = executable;
    environ[py::str("PYSPARK_DRIVER_PYTHON")] = executable;

    O parser = bridge::import_attr("argparse", "ArgumentParser")();
    parser.attr("add_argument")("--publish-port", "type"_a = bridge::builtin("int"),
                                "default"_a = 5555);
    parser.attr("add_argument")("--subscribe-port", "type"_a = bridge::builtin("int"),
                                "default"_a = 5556);
    O args = parser.attr("parse_known_args")()[py::int_(0)];
    O publish_port = args.attr("publish_port");
    O subscribe_port = args.attr("subscribe_port");

    O token = environ.attr("get")("TAMRIX_TOKEN");
    if (!bridge::truthy(token)) {
        token = py::str("");
    }
    O telemetry_module = bridge::import_module("tamrix_helmsy.engine.telemetry");
    // Telemetry and error reports go from a thread of their own, so neither start-up nor a
    // request waits on the dashboard; the events stored by earlier runs go first.
    O telemetry = telemetry_module.attr("Telemetry")(
        "tamrix_token"_a = token, "user_id"_a = telemetry_module.attr("get_anonymous_user_id")(),
        "session_id"_a = bridge::import_attr("uuid", "uuid4")(), "background"_a = true);
    O send_stored = util("send_stored_telemetry_to_dashboard");
    telemetry.attr("submit")(bridge::native(
        [send_stored, telemetry]() -> O { return send_stored("telemetry"_a = telemetry); }));

    O zmq = bridge::import_module("zmq");
    O zmq_error = zmq.attr("ZMQError");
    O log_error = util("log_error_to_dashboard");
    O zmq_context = zmq.attr("Context")();
    O publisher = py::none();
    O subscriber = py::none();
    auto zmq_failure = [&](py::error_already_set &e, O port) {
        O error = e.value();
        output(py::str("ZMQ Error ") + py::str(error) +
               py::str(" raised while trying to bind to port ") + py::str(port));
        log_error("telemetry"_a = telemetry, "error_msg"_a = request_handlers::error_message(error),
                  "event_type"_a = "main", "label"_a = "");
    };
    // The sockets are closed without lingering before the context is released, or releasing
    // it would wait for undelivered replies after `exit`.
    auto release = [&] {
        close_quietly(subscriber);
        close_quietly(publisher);
        zmq_context.attr("term")();
        telemetry.attr("close")();
    };
    try {
        try {
            O address = py::str("tcp://127.0.0.1:") + py::str(publish_port);
            publisher = zmq_context.attr("socket")(zmq.attr("XPUB"));
            publisher.attr("bind")(address);
            output(py::str("Waiting for subscribers to join on port ") + py::str(publish_port));
            publisher.attr("recv")();
        } catch (py::error_already_set &e) {
            if (e.matches(zmq_error)) {
                zmq_failure(e, publish_port);
            }
            throw;
        }
        try {
            output(py::str("Listening on port ") + py::str(subscribe_port));
            O address = py::str("tcp://127.0.0.1:") + py::str(subscribe_port);
            subscriber = zmq_context.attr("socket")(zmq.attr("SUB"));
            subscriber.attr("connect")(address);
            subscriber.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), "");
        } catch (py::error_already_set &e) {
            if (e.matches(zmq_error)) {
                zmq_failure(e, subscribe_port);
            }
            throw;
        }
        O context;
        try {
            context =
                util("DaemonContext")("telemetry"_a = telemetry,
                                      "publisher"_a = module.attr("_SocketPublisher")(publisher));
        } catch (py::error_already_set &e) {
            log_error("telemetry"_a = telemetry,
                      "error_msg"_a = request_handlers::error_message(e.value()),
                      "event_type"_a = "main", "label"_a = "");
            throw;
        }
        O loop = bridge::import_attr("asyncio", "new_event_loop")();
        try {
            loop.attr("run_until_complete")(module.attr("driver")(context, subscriber));
        } catch (...) {
            loop.attr("close")();
            throw;
        }
        loop.attr("close")();
    } catch (...) {
        release();
        throw;
    }
    release();
    // The interpreter would wait at exit for the threads that a scanned script left running.
    if (foreign_threads_running()) {
        for (const char *name : {"stdout", "stderr"}) {
            try {
                bridge::import_module("sys").attr(name).attr("flush")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
            }
        }
        os.attr("_exit")(0);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The editor daemon: start-up and message loop";
    bridge::import_names(m, "typing", {"Any", "Dict"});
    ClassDef("ExitProgram")
        .bases("Exception")
        .doc("Exception for signalling we should stop handling messages further and exit")
        .build(m);
    ClassDef("_SocketPublisher")
        .doc("The daemon's publisher socket, sending each reply as JSON text made by the encoder "
             "that start-up captured")
        .method(Function("__init__", "self, socket: Any").impl([](O self, O socket) {
            self.attr("socket") = socket;
        }))
        .method(Function("send_json", "self, obj: Any, flags: int = 0, **kwargs")
                    .returns("None")
                    .doc("Send one JSON message")
                    .impl([](O self, O obj, O flags, O) {
                        O text = io::to_json(obj);
                        self.attr("socket").attr("send")(text.attr("encode")("utf8"), flags);
                    }))
        .build(m);
    py::object module = m;
    bridge::def(m, Function("handle_message", "action_json: Dict[str, Any], context: Any")
                       .coroutine()
                       .returns("None")
                       .doc("Handle one decoded request: check it, print its receipt and run "
                            "its action")
                       .impl([module](O action_json, O context) {
                           return handle_message(module, action_json, context);
                       }));
    bridge::def(m, Function("driver", "context: Any, subscriber: Any")
                       .coroutine()
                       .returns("None")
                       .doc("Serve requests from the subscriber until an exit request")
                       .impl([module](O context, O subscriber) {
                           return driver(module, context, subscriber);
                       }));
    bridge::def(m, Function("main")
                       .returns("None")
                       .doc("Start the editor daemon and serve until it is asked to exit")
                       .impl([module]() { main_entry(module); }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons.full.daemon",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::daemons::full::daemon
