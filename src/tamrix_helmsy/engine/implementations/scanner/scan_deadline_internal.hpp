// The time budget of a scan. Whoever runs a scan under a budget (the editor daemon) arms the
// deadline for the scan's duration; a watchdog thread raises `passed` when it comes, and the
// tracer, which reads the flag on every event (one relaxed load), then raises `TimeoutError` in
// the user's frames until the scan ends. Code that never returns to a traced frame (a call that
// blocks in C) is not reached this way; the daemon's supervisor ends such a process.
//
// One deadline per process: the daemon runs one scan at a time, and arms and disarms it from the
// thread that runs the scan.
#pragma once

#include "bridge/py.hpp"

#include <atomic>
#include <string>

namespace tamrix_helmsy::engine::implementations::scanner::scan_deadline {

namespace py = pybind11;

// True from the moment an armed deadline passes until the deadline is disarmed.
inline std::atomic<bool> passed{false};

// Arms the deadline `seconds` from now (replacing one armed before); a budget that is not a
// positive finite number arms nothing.
void arm(double seconds);

// Disarms the deadline and lowers `passed`.
void disarm();

// The error text of a passed deadline: "timed out after <budget> s".
std::string message();

// Arms a deadline for one scope.
class Budget {
public:
    explicit Budget(double seconds) { arm(seconds); }
    ~Budget() { disarm(); }
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;
};

} // namespace tamrix_helmsy::engine::implementations::scanner::scan_deadline
