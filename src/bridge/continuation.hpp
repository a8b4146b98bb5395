// Continuations on the running event loop for native coroutines. A toolkit coroutine awaits
// what its C++ callable returns and returns that result as it is; work that must follow an
// await (walking gathered answers, publishing a reply) is chained here instead: `then` gives a
// future that completes with what `next` makes of the awaited work once it is done, and `chain`
// one that also awaits what `next` makes when that is awaitable, so steps follow one another.
#pragma once

#include <functional>
#include <memory>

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

// Completes `outer` with the error `e` of a failed step; a cancellation cancels it. A future
// already done stays as it is.
inline void fail_future(py::object outer, py::error_already_set &e) {
    if (truthy(outer.attr("done")())) {
        return;
    }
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

// Completes `outer` as the finished future `finished` completed (result, error or
// cancellation). Where `outer` is done already, the error of `finished` is read, so the loop
// does not report it as never retrieved.
inline void complete_like(py::object finished, py::object outer) {
    bool cancelled = truthy(finished.attr("cancelled")());
    if (truthy(outer.attr("done")())) {
        if (!cancelled) {
            finished.attr("exception")();
        }
        return;
    }
    if (cancelled) {
        outer.attr("cancel")();
        return;
    }
    py::object error = finished.attr("exception")();
    if (!error.is_none()) {
        outer.attr("set_exception")(error);
    } else {
        outer.attr("set_result")(finished.attr("result")());
    }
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
            fail_future(outer, e);
        }
    }));
    outer.attr("add_done_callback")(native([inner](py::object future) {
        if (truthy(future.attr("cancelled")())) {
            inner.attr("cancel")();
        }
    }));
    return outer;
}

// A future that completes with what `next(done)` makes of `awaitable` once it is done, and
// awaits that in turn when it is itself awaitable, so steps chain one after another. `next`
// runs even when the future was cancelled meanwhile (`done` then raises the cancellation), so a
// step that holds a resource always releases it. Cancelling the future cancels the step in
// flight.
inline py::object chain(py::object awaitable, std::function<py::object(py::object)> next) {
    py::object ensure = import_attr("asyncio", "ensure_future");
    py::object inner = ensure(awaitable);
    py::object outer = inner.attr("get_loop")().attr("create_future")();
    auto pending = std::make_shared<py::object>(inner);
    inner.attr("add_done_callback")(native([outer, next, pending, ensure](py::object done) {
        py::object result;
        try {
            result = next(done);
        } catch (py::error_already_set &e) {
            fail_future(outer, e);
            return;
        }
        if (!truthy(import_attr("inspect", "isawaitable")(result))) {
            if (!truthy(outer.attr("done")())) {
                outer.attr("set_result")(result);
            }
            return;
        }
        py::object follow = ensure(result);
        *pending = follow;
        follow.attr("add_done_callback")(
            native([outer](py::object finished) { complete_like(finished, outer); }));
        if (truthy(outer.attr("done")())) {
            follow.attr("cancel")();
        }
    }));
    outer.attr("add_done_callback")(native([pending](py::object future) {
        if (truthy(future.attr("cancelled")())) {
            pending->attr("cancel")();
        }
    }));
    return outer;
}

} // namespace bridge
