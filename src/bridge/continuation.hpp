// Continuations on the running event loop for native coroutines. A toolkit coroutine awaits
// what its C++ callable returns and returns that result as it is; work that must follow an
// await (walking gathered answers, publishing a reply) is chained here instead: `then` gives a
// future that completes with what `next` makes of the awaited work once it is done.
#pragma once

#include <functional>

#include "bridge/api.hpp"
#include "bridge/py.hpp"

namespace bridge {

namespace py = pybind11;

// A future of the running loop already holding `value`.
inline py::object ready(py::object value) {
    py::object future = import_attr("asyncio", "get_running_loop")().attr("create_future")();
    future.attr("set_result")(value);
    return future;
}

// A future that completes with `next(done)` once `awaitable` has completed; `done` is the
// completed future, whose result or error `next` reads. An error of `next` becomes the future's
// error (a cancellation cancels it), and cancelling the future cancels the awaited work, so a
// caller that gives up leaves nothing running behind it.
inline py::object then(py::object awaitable, std::function<py::object(py::object)> next) {
    py::object inner = import_attr("asyncio", "ensure_future")(awaitable);
    py::object outer = inner.attr("get_loop")().attr("create_future")();
    inner.attr("add_done_callback")(native([outer, next](py::object done) {
        if (truthy(outer.attr("done")())) {
            // Nobody waits for the answer any more; reading the error keeps the loop from
            // reporting it as never retrieved.
            if (!truthy(done.attr("cancelled")())) {
                done.attr("exception")();
            }
            return;
        }
        try {
            outer.attr("set_result")(next(done));
        } catch (py::error_already_set &e) {
            if (e.matches(import_attr("asyncio", "CancelledError"))) {
                outer.attr("cancel")();
                return;
            }
            py::object error = e.value();
            if (e.trace()) {
                PyException_SetTraceback(error.ptr(), e.trace().ptr());
            }
            outer.attr("set_exception")(error);
        }
    }));
    outer.attr("add_done_callback")(native([inner](py::object future) {
        if (truthy(future.attr("cancelled")())) {
            inner.attr("cancel")();
        }
    }));
    return outer;
}

} // namespace bridge
