// tamrix_helmsy.agent.agent_utils: the code-fix pipeline's fan-outs. One code-fix query per
// failed test whose root cause reaches dataset-producing code, all running at once; the proposed
// fixes grouped by the dataset whose code they replace; one reconciliation run per dataset with
// several proposals, all running at once; and the reconciled fixes written into the source.
//
// The queries and runs are tasks of the running loop, created while the work is walked and
// awaited together with their failures returned in place of answers. When the walk itself fails
// part-way, the tasks it already started are cancelled before the error goes on, so no query
// keeps running (and paying) for an answer nobody reads.
#include <utility>
#include <vector>

#include "bridge/continuation.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/code_fix_context_internal.hpp"

namespace tamrix_helmsy::agent::agent_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kSingleFix = "None needed for single fix";

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

py::object logger() { return global("logger"); }

// The tasks started so far, cancelled when the walk that starts them fails.
struct StartedTasks {
    std::vector<std::pair<py::object, py::object>> tasks; // (what the task answers for, task)
    bool handed_over = false;

    void start(py::object owner, py::object awaitable) {
        tasks.emplace_back(std::move(owner),
                           bridge::import_attr("asyncio", "ensure_future")(awaitable));
    }

    ~StartedTasks() {
        if (handed_over) {
            return;
        }
        for (auto &entry : tasks) {
            try {
                entry.second.attr("cancel")();
            } catch (py::error_already_set &) {
                // The walk's own error is the one that goes on.
            }
        }
    }

    // All tasks gathered, failures returned in place of answers; the tasks belong to the
    // gathering from now on.
    py::object gathered() {
        handed_over = true;
        py::list awaitables;
        for (auto &entry : tasks) {
            awaitables.append(entry.second);
        }
        return bridge::call(bridge::import_attr("asyncio", "gather"), py::tuple(awaitables),
                            py::dict("return_exceptions"_a = true));
    }
};

bool is_exception(py::handle answer) { return PyExceptionInstance_Check(answer.ptr()) != 0; }

[[noreturn]] void raise_again(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object region_for_state(py::object dataset_state) {
    return code_fix_context::region_for_state(dataset_state);
}

py::object extract_code_fix_regions_and_metadata(py::object dataset_state,
                                                 py::object terminal_features_set,
                                                 py::object rca_test_results) {
    if (dataset_state.attr("node").is_none()) {
        bridge::raise_value_error(bridge::str(
            py::str("Unable to find node for {}.").format(dataset_state.attr("names"))));
    }
    return py::make_tuple(region_for_state(dataset_state),
                          rca_test_results.attr("get_test_results_summary")(
                              "terminal_features_set"_a = terminal_features_set),
                          dataset_state.attr("metadata_json")());
}

// One query per analysis that reaches a region; each task is paired with its analysis' index.
void prepare_queries(StartedTasks &started, py::object agent, py::object source_code,
                     py::object scan_results, py::object rca_results_list) {
    py::object prompt = global("PydanticPrompt")("imports"_a = scan_results.attr("imports"));
    long index = 0;
    for (py::handle rca_results : rca_results_list) {
        code_fix_context::Maps maps = code_fix_context::collect(scan_results, rca_results);
        if (py::len(maps.regions) > 0) {
            py::object context = global("FullCodeContext")(
                "original_code"_a = source_code, "code_fix_regions"_a = maps.regions,
                "code_scan_results"_a = scan_results, "test_result_metadata"_a = maps.tests,
                "dataset_metadata"_a = maps.datasets);
            started.start(py::int_(index), agent.attr("query_async")("prompt"_a = prompt,
                                                                     "code_context"_a = context));
        }
        ++index;
    }
}

py::object prepare_code_fix_agent_queries(py::object agent, py::object source_code,
                                          py::object scan_results, py::object rca_results_list) {
    StartedTasks started;
    prepare_queries(started, agent, source_code, scan_results, rca_results_list);
    started.handed_over = true;
    py::list tasks;
    for (auto &entry : started.tasks) {
        tasks.append(entry.second);
    }
    return tasks;
}

// Per object id one record per distinct replacement text: a repeated text keeps the earlier
// record's place and takes the later record.
py::dict without_repeats(const py::dict &collected) {
    py::dict result;
    for (auto item : collected) {
        py::list kept;
        py::dict position;
        for (py::handle record : item.second) {
            py::object text = record.attr("code_fix");
            if (position.contains(text)) {
                kept[position[text].cast<size_t>()] = record;
            } else {
                position[text] = py::int_(py::len(kept));
                kept.append(record);
            }
        }
        result[item.first] = kept;
    }
    return result;
}

py::object run_agent_code_fix(py::object scan_results, py::object source_code, py::object issues,
                              py::object agent) {
    if (agent.is_none()) {
        agent = bridge::import_attr("tamrix_helmsy.agent.implementations.pydantic_agent",
                                    "PydanticCodeFixAgentProvider")
                    .attr("get_instance")();
        if (agent.is_none()) {
            bridge::raise_value_error("Unable to get agent instance and none has been provided.");
        }
    }
    py::list states, results, analyses;
    for (py::handle item : issues.attr("items")()) {
        auto pair = bridge::unpack(item[py::int_(1)], 2);
        results.append(item[py::int_(0)]);
        states.append(pair[0]);
        analyses.append(pair[1]);
    }
    StartedTasks started;
    prepare_queries(started, agent, source_code, scan_results, analyses);
    if (started.tasks.empty()) {
        return bridge::ready(py::dict());
    }
    std::vector<long> owners;
    for (auto &entry : started.tasks) {
        owners.push_back(entry.first.cast<long>());
    }
    return bridge::then(started.gathered(), [owners, states, results](py::object done) {
        py::list answers = done.attr("result")();
        py::dict collected;
        long failures = 0;
        for (size_t i = 0; i < owners.size(); ++i) {
            py::object answer = answers[i];
            if (is_exception(answer)) {
                ++failures;
                logger().attr("error")(py::str("Agent query failed: ") + py::str(answer));
                continue;
            }
            const auto owner = static_cast<size_t>(owners[i]);
            py::object state = states[owner];
            py::object test = results[owner].attr("test");
            for (py::handle fix : answer.attr("output").attr("code_fixes")) {
                py::dict fields = fix.attr("model_dump")();
                fields["originating_test"] = test;
                fields["originating_state"] = state;
                py::object record =
                    bridge::call(global("SingleCodeFixWithOrigin"), py::tuple(), fields);
                py::object object_id = fix.attr("object_id");
                if (!collected.contains(object_id)) {
                    collected[object_id] = py::list();
                }
                collected[object_id].attr("append")(record);
            }
        }
        if (failures == static_cast<long>(owners.size())) {
            raise_again(answers[0]);
        }
        return py::object(without_repeats(collected));
    });
}

py::object run_agent_code_fix_reconciliations(py::object scan_results, py::object source_code,
                                              py::object code_fixes_by_state, py::object agent) {
    if (agent.is_none()) {
        agent =
            bridge::import_attr("tamrix_helmsy.agent.implementations.code_reconciliation_agents",
                                "PydanticCodeReconciliationAgentProvider")
                .attr("get_instance")();
        if (agent.is_none()) {
            bridge::raise_value_error(
                "Unable to create reconciliation agent and none and been provided.");
        }
    }
    py::dict result;
    StartedTasks started;
    for (py::handle item : code_fixes_by_state.attr("items")()) {
        py::object object_id = item[py::int_(0)];
        py::object fixes = item[py::int_(1)];
        const size_t count = py::len(fixes);
        if (count > 1) {
            py::object state = scan_results.attr("get_state_by_object_id")(object_id);
            if (state.is_none() || state.attr("node").is_none()) {
                continue;
            }
            py::object context =
                global("CodeReconciliationContext")(source_code, region_for_state(state), fixes,
                                                    state.attr("metadata_json")(), scan_results);
            started.start(object_id, agent.attr("run")("code_context"_a = context));
        } else if (count == 1) {
            py::object fix = fixes[py::int_(0)];
            result[object_id] = global("ReconciledSingleCodeFix")(
                "object_id"_a = object_id, "code_fix"_a = fix.attr("code_fix"),
                "code_fix_description"_a = fix.attr("code_fix_description"),
                "reconciliation_description"_a = kSingleFix);
        } else {
            py::object state = scan_results.attr("get_state_by_object_id")(object_id);
            if (state.is_none()) {
                bridge::raise_value_error(
                    bridge::str(py::str("Unknown dataset with id {}.").format(object_id)));
            }
            bridge::raise_value_error("No code fixes found for " +
                                      bridge::str(py::str(state.attr("names"))));
        }
    }
    if (started.tasks.empty()) {
        return bridge::ready(result);
    }
    std::vector<py::object> keys;
    for (auto &entry : started.tasks) {
        keys.push_back(entry.first);
    }
    return bridge::then(started.gathered(), [keys, result](py::object done) {
        py::list answers = done.attr("result")();
        for (size_t i = 0; i < keys.size(); ++i) {
            py::object answer = answers[i];
            if (is_exception(answer)) {
                continue;
            }
            py::object fix = answer.attr("output");
            py::object reported = fix.attr("object_id");
            // The model learns the id only from the dataset's narrative and may name another
            // dataset's; filed under that id, the merged fix would be written over the other
            // dataset's region.
            if (!bridge::compare(reported, keys[i], Py_EQ)) {
                logger().attr("warning")(
                    py::str("The reconciled fix for dataset {} reported object id {}; it is kept "
                            "for dataset {}.")
                        .format(keys[i], reported, keys[i]));
                fix = fix.attr("model_copy")("update"_a = py::dict("object_id"_a = keys[i]));
            }
            result[keys[i]] = fix;
        }
        return py::object(result);
    });
}

py::object apply_reconciled_fixes(py::object src_code, py::object scan_results,
                                  py::object reconciled_code_fixes) {
    py::dict regions, code_fixes;
    for (py::handle object_id : reconciled_code_fixes) {
        py::object state = scan_results.attr("get_state_by_object_id")(object_id);
        if (!state.is_none()) {
            regions[object_id] = region_for_state(state);
        }
    }
    for (py::handle item : reconciled_code_fixes.attr("items")()) {
        code_fixes[item[py::int_(0)]] = item[py::int_(1)].attr("code_fix");
    }
    return global("apply_multiline_code_fix")("full_original_code"_a = src_code,
                                              "code_fixes"_a = code_fixes,
                                              "code_fix_regions"_a = regions);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code-fix pipeline: concurrent code-fix queries and reconciliations, "
                        "and the application of the reconciled fixes.";
    module_ = m;
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Set", "Tuple"});
    bridge::import_names(m, "asyncio", {"Task"});
    bridge::import_names(m, "pydantic_ai", {"AgentRunResult"});
    bridge::import_names(
        m, "tamrix_helmsy.agent.code_fix_base_agent",
        {"AbstractCodeFixAgent", "CodeFixOutput", "FullCodeContext", "SingleCodeFix"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_reconciliation_base_agent",
                         {"AbstractCodeFixReconciliationAgent", "CodeReconciliationContext",
                          "ReconciledSingleCodeFix"});
    bridge::import_names(m, "tamrix_helmsy.agent.prompts", {"PydanticPrompt"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"AbstractDataState", "State"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config.entity_test",
                         {"EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.entity_test_result",
                         {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.rca_result", {"RCAResults"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.code_utils",
                         {"CodeFixRegion", "apply_multiline_code_fix"});
    m.attr("logger") =
        bridge::import_attr("logging", "getLogger")("tamrix_helmsy.agent.agent_utils");

    ClassDef("SingleCodeFixWithOrigin")
        .bases("SingleCodeFix")
        .doc("A proposed code fix with the captured state and the test of the failure it was "
             "proposed for.")
        .field("originating_state", "State")
        .field("originating_test", "EntityTest")
        .build(m);

    bridge::def(m, Function("_get_codefix_region_for_state", "dataset_state: State")
                       .returns("CodeFixRegion")
                       .doc("The source region of the statement that produced the state.")
                       .impl(&region_for_state));
    bridge::def(m, Function("_extract_code_fix_regions_and_metadata",
                            "dataset_state: AbstractDataState, terminal_features_set: Set[str], "
                            "rca_test_results: EntityTestResult")
                       .returns("Tuple[CodeFixRegion, Dict[str, Any], Dict[str, Any]]")
                       .doc("The state's region, the summary of the test result at the root "
                            "cause and the state's metadata.")
                       .impl(&extract_code_fix_regions_and_metadata));
    bridge::def(m, Function("_prepare_code_fix_agent_queries",
                            "agent: AbstractCodeFixAgent, source_code: str, "
                            "scan_results: CodeScannerResult, rca_results_list: List[RCAResults]")
                       .returns("List[Task[AgentRunResult[CodeFixOutput]]]")
                       .doc("One started query task per analysis that reaches a code region.")
                       .impl(&prepare_code_fix_agent_queries));
    bridge::def(m, Function("run_agent_code_fix",
                            "scan_results: CodeScannerResult, source_code: str, "
                            "issues: Dict[EntityTestResult, Tuple[State, RCAResults]], "
                            "agent: Optional[AbstractCodeFixAgent] = None")
                       .returns("Dict[int, List[SingleCodeFixWithOrigin]]")
                       .doc("Query the code-fix agent once per failed test, all at once, and "
                            "return the proposed fixes by dataset object id, repeats dropped.")
                       .coroutine()
                       .impl(&run_agent_code_fix));
    bridge::def(m, Function("run_agent_code_fix_reconciliations",
                            "scan_results: CodeScannerResult, source_code: str, "
                            "code_fixes_by_state: Dict[int, List[SingleCodeFix]], "
                            "agent: Optional[AbstractCodeFixReconciliationAgent] = None")
                       .returns("Dict[int, ReconciledSingleCodeFix]")
                       .doc("One fix per dataset: a lone proposal as it is, several merged by "
                            "concurrent reconciliation runs; a failed run drops its dataset.")
                       .coroutine()
                       .impl(&run_agent_code_fix_reconciliations));
    bridge::def(m, Function("apply_reconciled_fixes",
                            "src_code: str, scan_results: CodeScannerResult, "
                            "reconciled_code_fixes: Dict[int, ReconciledSingleCodeFix]")
                       .returns("str")
                       .doc("The source with every reconciled fix written over its dataset's "
                            "region.")
                       .impl(&apply_reconciled_fixes));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.agent_utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::agent_utils
