// tamrix_helmsy.engine.daemons.runner_utils: the recommended tests of a whole scan run in one
// batch, and the root-cause analyses of the failed ones.
//
// A batch is the user's view of the whole pipeline, so one test that cannot run, or one analysis
// that fails, must not cost the user every other outcome: each is logged at warning level (the
// engine logs at INFO, so it is seen) with the test and the state it concerned, and the batch
// goes on.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/test_batch_internal.hpp"

namespace tamrix_helmsy::engine::daemons::runner_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.daemons.runner_utils";

py::handle module_;

O logger() { return module_.attr("logger"); }

// Logs a caught failure of one test or analysis at warning level, with its traceback.
void warn(const char *message, O test_name, O names, py::error_already_set &e) {
    O error = e.value();
    if (e.trace()) {
        PyException_SetTraceback(error.ptr(), e.trace().ptr());
    }
    logger().attr("warning")(message, test_name, names, error, "exc_info"_a = error);
}

bool ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception); }

O run_tests(O scan_results, O repository, O test_runner, O rca_repo, O max_tests, O telemetry) {
    O outcomes = bridge::import_attr("collections", "defaultdict")(bridge::builtin("list"));
    test_batch::run(
        scan_results, scan_results.attr("debug_candidate_test_states"), repository, test_runner,
        rca_repo, max_tests, telemetry,
        [&](py::handle state, O outcome) { outcomes[state].attr("append")(outcome); },
        [](py::handle state, py::handle test, py::error_already_set &e) {
            if (!ordinary(e)) {
                throw;
            }
            warn("Unhandled exception while running %s on variable with names %s: %s",
                 test.attr("name"), state.attr("names"), e);
        });
    return outcomes;
}

bool explains(O outcome) {
    return !outcome.attr("rca_config").is_none() &&
           bridge::compare(outcome.attr("number_of_issues")(), py::int_(0), Py_GT) &&
           !outcome.attr("test").is_none();
}

O line_of(O pair) { return pair[py::int_(0)].attr("line_no"); }

O run_rca_on_test_results(O test_results_dict, O scan_results) {
    O context_class =
        bridge::import_attr("tamrix_helmsy.engine.entities.rca_config", "TamrixTestContext");
    O runner =
        bridge::import_attr("tamrix_helmsy.engine.implementations.rca", "TamrixLineageRCARunner");
    py::dict found;
    for (py::handle item : test_results_dict.attr("items")()) {
        O state = item[py::int_(0)];
        for (py::handle outcome_handle : item[py::int_(1)]) {
            O outcome = py::reinterpret_borrow<O>(outcome_handle);
            if (!explains(outcome)) {
                continue;
            }
            try {
                O context = context_class.attr("from_test")("test_config"_a = outcome.attr("test"),
                                                            "scan_results"_a = scan_results);
                O analysis = runner.attr("run")("rca_config"_a = outcome.attr("rca_config"),
                                                "test_context"_a = context,
                                                "code_scanner_result"_a = scan_results);
                found[state] = py::make_tuple(outcome, analysis);
            } catch (py::error_already_set &e) {
                if (!ordinary(e)) {
                    throw;
                }
                warn("Root-cause analysis of %s on variable with names %s failed: %s",
                     outcome.attr("test_name"), state.attr("names"), e);
            }
        }
    }
    O ordered =
        bridge::builtin("sorted")(found.attr("items")(), "key"_a = bridge::native(&line_of));
    return bridge::builtin("dict")(ordered);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Batch test runs over a whole scan and the root-cause analyses of the "
                        "failed tests";
    module_ = m;
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"State"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.entity_test_result",
                         {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.rca_result", {"RCAResults"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    m.attr("logger") = bridge::import_attr("logging", "getLogger")(kModule);

    bridge::def(m, Function("run_tests", "scan_results: AbstractCodeScannerResult, "
                                         "test_recommender_repository: Optional[Any] = None, "
                                         "test_runner: Optional[Any] = None, "
                                         "rca_repo: Optional[Any] = None, max_tests: int = 15, "
                                         "telemetry: Optional[BaseTelemetry] = None")
                       .returns("Dict[State, List[EntityTestResult]]")
                       .doc("Run at most max_tests recommended tests on every candidate state of "
                            "the scan; returns the outcomes per state in run order. A test that "
                            "raises is logged at warning level and skipped.")
                       .impl(&run_tests));
    bridge::def(m, Function("run_rca_on_test_results",
                            "test_results_dict: Dict[State, List[EntityTestResult]], "
                            "scan_results: AbstractCodeScannerResult")
                       .returns("Dict[State, Tuple[EntityTestResult, RCAResults]]")
                       .doc("Explain every failed test that carries a root-cause configuration; "
                            "returns the last analysis per state, ordered by source line. An "
                            "analysis that raises is logged at warning level and skipped.")
                       .impl(&run_rca_on_test_results));
    py::list exports;
    exports.append("run_tests");
    exports.append("run_rca_on_test_results");
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::daemons::runner_utils
