// What the daemon's request handlers and its message loop share about a caught failure: which
// errors a request may turn into a reply, and the texts a reply carries.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::daemons::request_handlers {

namespace py = pybind11;

// Every failure of a request becomes its reply, an exit request of the user's code included;
// only the operator's interruption ends the daemon.
inline bool answerable(py::error_already_set &error) {
    return !error.matches(PyExc_KeyboardInterrupt);
}

// The text of a failure: its message, or its printable form when the message is empty.
inline py::object failure_text(py::handle error, bool repr_when_empty) {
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

} // namespace tamrix_helmsy::engine::daemons::request_handlers
