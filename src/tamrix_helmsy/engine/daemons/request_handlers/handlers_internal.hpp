// What the daemon's request handlers and its message loop share about a caught failure: which
// errors a request may turn into a reply, and the texts a reply carries.
#pragma once

#include "bridge/py.hpp"
#include "tamrix_helmsy/engine/daemons/daemon_io_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_deadline_internal.hpp"

#include <functional>
#include <string>

namespace tamrix_helmsy::engine::daemons::request_handlers {

namespace py = pybind11;

// Every failure of a request becomes its reply, an exit request of the user's code included;
// only the operator's interruption ends the daemon.
inline bool answerable(py::error_already_set &error) {
    return !bridge::is_operator_interrupt(error);
}

// Runs the user's code of a scan or a test under the time budget: a traced scan meets its
// deadline in the tracer, and the supervisor ends a process that outlasts it (code blocked in C).
// A process that the user's code forked ends here.
inline py::object run_budgeted(bool traced, const std::function<py::object()> &work) {
    py::object result;
    {
        io::Budget budget;
        implementations::scanner::scan_deadline::Budget deadline(traced ? budget.seconds() : 0);
        result = work();
    }
    io::end_if_forked();
    return result;
}

// The text of a failure: its message, or its printable form when the message is empty. A
// `KeyError` raised with a sentence ("missing test parameter 'dataset'") gives that sentence;
// one that names a bare missing key keeps the quotes that mark it as a key.
inline py::object failure_text(py::handle error, bool repr_when_empty) {
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) {
        py::tuple args = py::reinterpret_borrow<py::object>(error).attr("args");
        if (py::len(args) == 1 && py::isinstance<py::str>(args[0]) &&
            py::str(args[0]).attr("find")(" ").cast<long>() >= 0) {
            return py::str(args[0]);
        }
    }
    py::str text(error);
    if (repr_when_empty && py::len(text) == 0) {
        return py::repr(error);
    }
    return text;
}

// The host's formatted traceback of a caught failure, one string per entry.
inline py::object formatted_traceback(py::error_already_set &error) {
    return bridge::import_attr("traceback", "format_exception")(
        error.type(), error.value(), error.trace() ? py::object(error.trace()) : py::none());
}

// "<class name>: <text>", the error message of a dashboard report.
inline py::object error_message(py::handle error) {
    return py::str(py::type::handle_of(error).attr("__name__")) + py::str(": ") + py::str(error);
}

// The failure reply the protocol gives the request's action, for a failure with `text` and the
// formatted traceback lines `traceback`; none for actions the protocol leaves unanswered. The
// message loop sends it for a failure outside its handler's guards, the supervisor for a
// request whose daemon process ended.
inline py::object failure_reply(py::handle request_handle, py::object text, py::object traceback) {
    py::object request = py::reinterpret_borrow<py::object>(request_handle);
    if (!py::isinstance<py::dict>(request)) {
        return py::none();
    }
    auto get = [&](const char *key) { return request.attr("get")(key); };
    py::object action_value = get("action");
    if (!py::isinstance<py::str>(action_value)) {
        return py::none();
    }
    const std::string action = action_value.cast<std::string>();
    py::dict reply;
    if (action == "scan" || action == "scan_cell") {
        reply["type"] = "scan_failure";
        reply["result"] = text;
        reply["filename"] =
            action == "scan" ? bridge::import_attr("tamrix_helmsy.engine.daemons.utils",
                                                   "get_value_from_json")(request, "path", "file")
                             : get("filename");
        reply["traceback"] = traceback;
    } else if (action == "test") {
        reply["type"] = "test_failure";
        reply["result"] = text;
        reply["test_id"] = get("test_id");
        reply["filename"] = get("path");
    } else if (action == "rca" || action == "run_dsa") {
        py::dict inner;
        inner["state"] = "error";
        inner["result"] = text;
        inner["test_id"] = get("test_id");
        if (action == "rca") {
            inner["filename"] = get("path");
            reply["type"] = "rca_failure";
            reply["result"] = inner;
        } else {
            reply["type"] = "dsa_failure";
            reply["result"] = inner;
            reply["filename"] = get("path");
        }
    } else if (action == "run_assessment_agent") {
        py::dict inner;
        inner["state"] = "error";
        inner["result"] = traceback;
        reply["type"] = "assessment_error";
        reply["result"] = inner;
        reply["filename"] = get("path");
    } else if (action == "llm_chat") {
        py::object filename = get("filename");
        reply["type"] = "llm_chat_response";
        reply["filename"] = filename.is_none() ? py::object(py::str("unknown")) : filename;
        reply["error"] = text;
        reply["traceback"] = py::str("").attr("join")(traceback);
    } else {
        return py::none();
    }
    return reply;
}

} // namespace tamrix_helmsy::engine::daemons::request_handlers
