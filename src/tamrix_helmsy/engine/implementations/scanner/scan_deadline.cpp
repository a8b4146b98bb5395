// The scan deadline's watchdog: one thread per process, started on the first armed deadline,
// asleep until a deadline is due. It touches the interpreter only through a pending call, which
// the interpreter runs in its main thread.
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_deadline_internal.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace tamrix_helmsy::engine::implementations::scanner::scan_deadline {

using namespace pybind11::literals;

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: the watchdog may still wait on it while the process exits.
struct Watch {
    std::mutex mutex;
    std::condition_variable wake;
    Clock::time_point due;
    bool armed = false;
    std::atomic<double> budget{0}; // read without the lock, by the tracer
    pid_t owner = 0;               // the process whose watchdog thread runs
};

Watch *current = nullptr;

Watch &watch() {
    if (current == nullptr) {
        current = new Watch();
    }
    return *current;
}

// Run by the interpreter in its main thread, at its next check between instructions (a loop's
// jump back included): the frames on the stack send line events again, so that a user frame
// the tracer had silenced (one whose lines capture nothing, a loop in a helper function) meets
// the passed deadline at its next line. 0, as a pending call that raises nothing.
int reopen_line_events(void *) {
    if (!passed.load(std::memory_order_relaxed)) {
        return 0;
    }
    PyFrameObject *frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame != nullptr) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(frame), "f_trace_lines", Py_True) <
            0) {
            PyErr_Clear();
        }
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return 0;
}

void watchdog(Watch *state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        if (!state->armed) {
            state->wake.wait(lock);
            continue;
        }
        if (Clock::now() >= state->due) {
            passed.store(true, std::memory_order_relaxed);
            state->armed = false;
            // Callable from any thread without the interpreter lock; a full queue only leaves
            // silenced frames to the supervisor's end of the process.
            Py_AddPendingCall(&reopen_line_events, nullptr);
            continue;
        }
        state->wake.wait_until(lock, state->due);
    }
}

// In a process that the scanned code forked: the parent's watchdog did not come along, and the
// copy of its lock may be held. A fresh watch carries the same deadline, so a forked copy that
// runs on is ended by the budget too. The parent's watch is left behind, unused.
void after_fork_in_child() {
    if (current == nullptr) {
        return;
    }
    Watch *parent = current;
    auto *fresh = new Watch();
    fresh->due = parent->due;
    fresh->armed = parent->armed;
    fresh->budget.store(parent->budget.load());
    current = fresh;
    if (fresh->armed) {
        fresh->owner = getpid();
        std::thread(watchdog, fresh).detach();
    }
}

void watch_forks() {
    static bool registered = false;
    if (registered) {
        return;
    }
    bridge::import_attr("os",
                        "register_at_fork")("after_in_child"_a = bridge::native([]() -> py::object {
                                                after_fork_in_child();
                                                return py::none();
                                            }));
    registered = true;
}

} // namespace

void arm(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        disarm();
        return;
    }
    watch_forks();
    Watch &state = watch();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
        state.budget = seconds;
        state.armed = true;
        passed.store(false, std::memory_order_relaxed);
        // A process forked from one that had a watchdog has none: threads do not survive fork.
        if (state.owner != getpid()) {
            state.owner = getpid();
            std::thread(watchdog, &state).detach();
        }
    }
    state.wake.notify_all();
}

void disarm() {
    Watch &state = watch();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.armed = false;
        passed.store(false, std::memory_order_relaxed);
    }
    state.wake.notify_all();
}

std::string message() {
    char text[64];
    std::snprintf(text, sizeof text, "timed out after %g s", watch().budget.load());
    return text;
}

} // namespace tamrix_helmsy::engine::implementations::scanner::scan_deadline
