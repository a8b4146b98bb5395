// The recommended tests of a scan run in one batch, as the daemon's utilities and the batch
// runner both do it: each of the scan's candidate states in order, its first tests as the
// recommender repository ranks them, each test run on its own so that one that raises costs
// only itself.
#pragma once

#include <functional>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::daemons::test_batch {

namespace py = pybind11;
using namespace pybind11::literals;

// Runs, for each state of `states`, the first `max_tests` tests (a slice's end: a negative count
// leaves that many out at the end) that `repository` recommends for it, with `test_runner`.
// The repository, the root-cause recommender and the runner are the daemon's defaults where
// None. `kept(state, outcome)` takes each outcome; `failed(state, test, error)` each error a
// test raised, inside the handler, so it may rethrow it with `throw;`.
inline void
run(py::object scan_results, py::object states, py::object repository, py::object test_runner,
    py::object rca_repo, py::object max_tests, py::object telemetry,
    const std::function<void(py::handle, py::object)> &kept,
    const std::function<void(py::handle, py::handle, py::error_already_set &)> &failed) {
    const char *utils = "tamrix_helmsy.engine.daemons.utils";
    if (repository.is_none()) {
        repository = bridge::import_attr(utils, "default_test_recommender_repo_factory")();
    }
    if (rca_repo.is_none()) {
        rca_repo = bridge::import_attr(utils, "default_rca_recommender_repo_factory")();
    }
    if (test_runner.is_none()) {
        test_runner = bridge::import_attr("tamrix_helmsy.engine.implementations.runners",
                                          "TamrixV1ContextAwareRunner")(
            "code_scan_results"_a = scan_results, "rca_recommender"_a = rca_repo,
            "telemetry"_a = telemetry);
    }
    py::object first = bridge::builtin("slice")(py::none(), max_tests);
    for (py::handle state : states) {
        py::object chosen = py::list(repository.attr("recommend")(state))[first];
        for (py::handle test : chosen) {
            try {
                kept(state, test_runner.attr("run")(test));
            } catch (py::error_already_set &e) {
                failed(state, test, e);
            }
        }
    }
}

} // namespace tamrix_helmsy::engine::daemons::test_batch
