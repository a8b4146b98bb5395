// tamrix_helmsy.engine.daemons.request_handlers.chat_handler: the daemon's language-model chat
// about one of the user's files. Each `llm_chat` request is one turn: the opening menu, a task
// (assess the code, document it, test and fix the pipeline) followed by the menu, or a free chat
// turn with the chat agent, whose conversation is kept per file for the life of the daemon.
//
// The daemon loads this module on its first chat request, not at start-up: it builds the chat
// agent and imports the agent library and the template engine.
//
// Every turn runs on the daemon's event loop. The chat agent's run is awaited (the library's
// blocking run refuses a running loop), and so are the tasks; their continuations are chained
// on the loop with `chain`. The test-and-fix pipeline works inside the file's folder from its
// scan to its last step, and leaves it however it ends.
#include <functional>
#include <memory>
#include <string>

#include "bridge/continuation.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_internal.hpp"
#include "tamrix_helmsy/llm_switch_internal.hpp"

namespace tamrix_helmsy::engine::daemons::request_handlers::chat_handler {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.daemons.request_handlers.chat_handler";

py::handle module_;

O global(const char *name) { return module_.attr(name); }

O util(const char *name) { return bridge::import_attr("tamrix_helmsy.engine.daemons.utils", name); }

O agent_utils(const char *name) {
    return bridge::import_attr("tamrix_helmsy.agent.agent_utils", name);
}

O item(O mapping, const char *key) { return mapping[py::str(key)]; }

// --- model configuration ---------------------------------------------------------------------

O get_model_name(O self) {
    O os_path = bridge::import_module("os.path");
    O environ = bridge::import_attr("os", "environ");
    bool updated = false;
    O path = self.attr("dotenv_path");
    // A `.env` removed while the daemon runs is made again: without it every later turn would
    // fail until the daemon restarts.
    if (path.is_none() || !bridge::truthy(os_path.attr("exists")(path))) {
        path = bridge::import_attr("pathlib", "Path")(util("get_or_create_dotenv")());
        self.attr("dotenv_path") = path;
        updated = true;
    }
    O modified = os_path.attr("getmtime")(path);
    if (bridge::compare(modified, self.attr("dotenv_updated"), Py_GT)) {
        self.attr("dotenv_updated") = modified;
        updated = true;
    }
    if (updated) {
        bridge::import_attr("dotenv", "load_dotenv")(path, "override"_a = true);
        self.attr("model_name") = py::none();
        for (py::handle entry : global("ENV_TO_NAMES").attr("items")()) {
            if (environ.contains(entry[py::int_(0)])) {
                self.attr("model_name") = entry[py::int_(1)];
                break;
            }
        }
    }
    // With language models switched off no file goes to a model service, whatever keys are set.
    if (!llm_enabled()) {
        return py::none();
    }
    return self.attr("model_name");
}

// --- summaries -------------------------------------------------------------------------------

constexpr const char *kTestsTemplate =
    "\n"
    "## Debug Pipeline Test Summary\n"
    "\n"
    "{{num_tests_run}} tests have been run on this pipeline,\n"
    "we identified **{{num_failed_tests}}** that have failed.\n"
    "\n"
    "{% for state, tests in failed_tests_dict.items() %}\n"
    "### Line {{state.line_no}}: `{{ state.node.as_string() if state.node else \"Unknown\" }}`\n"
    "\n"
    "{% for test in tests %}\n"
    "- **{{ test.test.name or \"Unknown\" }}**: {{ test.test.description or \"Unknown\" }}\n"
    "{% endfor %}\n"
    "{% endfor %}\n";

constexpr const char *kRcaTemplate = "\n"
                                     "## Debug Pipeline Failed Tests RCA Summary\n"
                                     "\n"
                                     "{% for section in summary %}\n"
                                     "### Failed tests at line {{ section.line_no }}: "
                                     "`{{ section.node_str }}`\n"
                                     "\n"
                                     "{% for issue in section.issues %}\n"
                                     "{{ issue }}\n"
                                     "{% endfor %}\n"
                                     "{% endfor %}\n";

constexpr const char *kRcaSentence = "Dataset with variable names `{}` at line {} has identified "
                                     "variables `{}` with issues causing `{}`";

constexpr const char *kFixesTemplate =
    "\n"
    "## LLM Fixes for Failed Tests\n"
    "\n"
    "{% for state, state_fixes in code_fixes_indexed_by_origin.items() %}\n"
    "### Fix for failed test(s) originating at line {{ state.line_no }} for variable "
    "{{ state.names }}\n"
    "\n"
    "{% for sub_state, fix in state_fixes %}\n"
    "#### Fix for test '{{ fix.originating_test.name }}' at line {{ sub_state.line_no }}\n"
    "\n"
    "**Original code:**\n"
    "\n"
    "```python\n"
    "{{ sub_state.node.as_string() if sub_state.node else \"Unknown\" }}\n"
    "```\n"
    "\n"
    "**Fixed code:**\n"
    "\n"
    "```python\n"
    "{{ fix.code_fix }}\n"
    "```\n"
    "\n"
    "**Explanation:**\n"
    "\n"
    "{{ fix.code_fix_description }}\n"
    "\n"
    "{% endfor %}\n"
    "{% endfor %}\n";

constexpr const char *kReconciledTemplate =
    "\n"
    "## Reconciled LLM Fixes for Failed Tests\n"
    "\n"
    "{% for state, reconciled_code_fix in reconciled_fixes_by_state.items() %}\n"
    "### Reconciled fix for failed test(s) with root cause at line {{ state.line_no }} for "
    "variable {{ state.names }}\n"
    "\n"
    "**Original code:**\n"
    "\n"
    "```python\n"
    "{{ state.node.as_string() if state.node else \"Unknown\" }}\n"
    "```\n"
    "\n"
    "**Reconciled code:**\n"
    "\n"
    "```python\n"
    "{{ reconciled_code_fix.code_fix }}\n"
    "```\n"
    "\n"
    "**Code Explanation:**\n"
    "\n"
    "{{reconciled_code_fix.code_fix_description}}\n"
    "\n"
    "**Reconciliation Explanation:**\n"
    "\n"
    "{{ reconciled_code_fix.reconciliation_description }}\n"
    "\n"
    "{% endfor %}\n";

O render(const char *tpl, py::dict variables) {
    return global("env").attr("from_string")(tpl).attr("render")(**variables);
}

O line_of_entry(O entry) { return entry[py::int_(0)].attr("line_no"); }

// The pairs sorted by their state's line, stably, as a mapping.
O by_line(O pairs) {
    return bridge::builtin("dict")(
        bridge::builtin("sorted")(pairs, "key"_a = bridge::native(&line_of_entry)));
}

bool failed(py::handle outcome) {
    return bridge::compare(outcome.attr("number_of_issues")(), py::int_(0), Py_GT);
}

O summarize_pipeline_tests(O test_run_dict) {
    py::list failed_pairs;
    std::size_t run = 0, failures = 0;
    for (py::handle entry : test_run_dict.attr("items")()) {
        py::list failing;
        for (py::handle outcome : entry[py::int_(1)]) {
            ++run;
            if (failed(outcome)) {
                failing.append(outcome);
            }
        }
        failures += failing.size();
        if (!failing.empty()) {
            failed_pairs.append(py::make_tuple(entry[py::int_(0)], failing));
        }
    }
    return render(kTestsTemplate, py::dict("num_tests_run"_a = run, "num_failed_tests"_a = failures,
                                           "failed_tests_dict"_a = by_line(failed_pairs)));
}

O node_text(O state) {
    O node = state.attr("node");
    return bridge::truthy(node) ? O(node.attr("as_string")()) : O(py::str("Unknown"));
}

O summarize_rca_analysis(O scan_results, O rca_issue_dict_by_state) {
    py::list summary;
    for (py::handle entry : rca_issue_dict_by_state.attr("items")()) {
        O astate = entry[py::int_(0)];
        O rca_result = entry[py::int_(1)][py::int_(1)];
        py::list issues;
        py::dict section;
        section["line_no"] = astate.attr("line_no");
        section["node_str"] = node_text(astate);
        section["issues"] = issues;
        for (py::handle triple : rca_result.attr("get_terminal_node_context")()) {
            O datastate_id = triple[py::int_(0)].attr("dataset").attr("object_id");
            if (datastate_id.is_none()) {
                continue;
            }
            O state_object = scan_results.attr("get_state_by_object_id")(datastate_id);
            if (state_object.is_none() || state_object.attr("node").is_none()) {
                continue;
            }
            issues.append(py::str(kRcaSentence)
                              .format(py::str(state_object.attr("names")),
                                      state_object.attr("line_no"), py::str(triple[py::int_(2)]),
                                      triple[py::int_(1)].attr("test_name")));
        }
        summary.append(section);
    }
    return render(kRcaTemplate, py::dict("summary"_a = summary));
}

O summarize_code_fixes(O scan_results, O code_fixes_with_state) {
    O by_origin = bridge::import_attr("collections", "defaultdict")(bridge::builtin("list"));
    for (py::handle entry : code_fixes_with_state.attr("items")()) {
        O rca_state = scan_results.attr("get_state_by_object_id")(entry[py::int_(0)]);
        if (rca_state.is_none()) {
            continue;
        }
        for (py::handle fix : entry[py::int_(1)]) {
            by_origin[fix.attr("originating_state")].attr("append")(py::make_tuple(rca_state, fix));
        }
    }
    return render(kFixesTemplate, py::dict("code_fixes_indexed_by_origin"_a = by_origin));
}

O summarize_reconciled_code_fixes(O scan_results, O reconciled_fixes) {
    py::dict by_state;
    for (py::handle entry : reconciled_fixes.attr("items")()) {
        O rca_state = scan_results.attr("get_state_by_object_id")(entry[py::int_(0)]);
        if (!rca_state.is_none()) {
            by_state[rca_state] = entry[py::int_(1)];
        }
    }
    return render(kReconciledTemplate, py::dict("reconciled_fixes_by_state"_a = by_state));
}

// --- the test-and-fix pipeline ---------------------------------------------------------------

// The file's folder while the pipeline works in it; left once, however the run ends.
struct Folder {
    O manager;
    bool inside = false;

    void enter() {
        manager.attr("__enter__")();
        inside = true;
    }
    void leave() {
        if (inside) {
            inside = false;
            manager.attr("__exit__")(py::none(), py::none(), py::none());
        }
    }
    void leave(py::error_already_set &e) {
        if (inside) {
            inside = false;
            manager.attr("__exit__")(e.type(), e.value(), e.trace() ? O(e.trace()) : O(py::none()));
        }
    }
};

// Runs one stage of the pipeline inside the folder; an error leaves the folder and goes on.
O stage(const std::shared_ptr<Folder> &folder, const std::function<O()> &body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        folder->leave(e);
        throw;
    }
}

constexpr const char *kComparison = "## Code Comparison\n"
                                    "### Original Code\n"
                                    "\n"
                                    "```python\n"
                                    "{}\n"
                                    "```\n"
                                    "\n"
                                    "### Fixed Code\n"
                                    "\n"
                                    "```python\n"
                                    "{}\n"
                                    "```\n";

O finish_pipeline(std::shared_ptr<Folder> folder, O log, O source, O scan_results, O done) {
    return stage(folder, [&]() -> O {
        O reconciled = done.attr("result")();
        log(py::str("Reconciliation complete!"));
        if (py::len(reconciled) > 0) {
            log(summarize_reconciled_code_fixes(scan_results, reconciled));
            log(py::str("## Applying reconciled code fixes..."));
            O fixed = agent_utils("apply_reconciled_fixes")("src_code"_a = source,
                                                            "scan_results"_a = scan_results,
                                                            "reconciled_code_fixes"_a = reconciled);
            log(py::str("Fixes applied!"));
            if (py::len(fixed) > 0) {
                log(py::str(kComparison).format(source, fixed));
            }
        }
        folder->leave();
        return py::none();
    });
}

O reconcile(std::shared_ptr<Folder> folder, O log, O source, O scan_results, O done) {
    return stage(folder, [&]() -> O {
        O fixes = done.attr("result")();
        log(py::str("Code fixes generated!"));
        if (py::len(fixes) > 0) {
            log(summarize_code_fixes(scan_results, fixes));
        }
        log(py::str("## Reconciling fixes..."));
        O reconciling = agent_utils("run_agent_code_fix_reconciliations")(
            "source_code"_a = source, "scan_results"_a = scan_results,
            "code_fixes_by_state"_a = fixes);
        return bridge::chain(reconciling, [folder, log, source, scan_results](O finished) {
            return finish_pipeline(folder, log, source, scan_results, finished);
        });
    });
}

O run_dsa_plus(O deps, O log) {
    O filename = item(deps, "filename");
    O source = util("get_file_source")(filename);
    O file_path = bridge::import_attr("pathlib", "Path")(filename);
    log(py::str("# DSA+ Analysis Report"));
    auto folder = std::make_shared<Folder>();
    folder->manager = util("working_directory")(file_path.attr("parent"));
    folder->enter();
    return stage(folder, [&]() -> O {
        O scanner = bridge::import_attr("tamrix_helmsy.engine.implementations.scanner",
                                        "DebuggerCodeScanner")();
        log(py::str("## Scanning code..."));
        py::dict globals;
        globals["__file__"] = filename;
        O scan_results = run_budgeted(true, [&] {
            return scanner.attr("scan_code")("code_str"_a = source, "scan_globals"_a = globals);
        });
        log(py::str("Scan complete!"));
        log(py::str("## Running tests..."));
        O runner = bridge::import_module("tamrix_helmsy.engine.daemons.runner_utils");
        O test_results = run_budgeted(
            false, [&] { return runner.attr("run_tests")("scan_results"_a = scan_results); });
        log(py::str("Tests complete!"));
        if (py::len(test_results) > 0) {
            log(summarize_pipeline_tests(test_results));
        }
        log(py::str("## Performing root cause analysis..."));
        O rca_issues = run_budgeted(false, [&] {
            return runner.attr("run_rca_on_test_results")("scan_results"_a = scan_results,
                                                          "test_results_dict"_a = test_results);
        });
        log(py::str("RCA complete!"));
        if (py::len(rca_issues) > 0) {
            log(summarize_rca_analysis(scan_results, rca_issues));
        }
        log(py::str("## Generating code fixes..."));
        py::dict issues;
        for (py::handle entry : rca_issues.attr("items")()) {
            O pair = entry[py::int_(1)];
            issues[pair[py::int_(0)]] = py::make_tuple(entry[py::int_(0)], pair[py::int_(1)]);
        }
        O fixing = agent_utils("run_agent_code_fix")("scan_results"_a = scan_results,
                                                     "source_code"_a = source, "issues"_a = issues);
        return bridge::chain(fixing, [folder, log, source, scan_results](O done) {
            return reconcile(folder, log, source, scan_results, done);
        });
    });
}

// --- tasks and tools -------------------------------------------------------------------------

O assessment_report(O result) {
    if (result.is_none()) {
        return py::str("Agent looked at file but produced no response");
    }
    O output = result.attr("output");
    O fields = py::type::handle_of(output).attr("model_fields");
    py::str body("# Code quality Report\n\n");
    for (py::handle pair : output) {
        O heading = fields[pair[py::int_(0)]].attr("description");
        body = py::str(body + py::str("## ") + heading + py::str("\n\n") + pair[py::int_(1)] +
                       py::str("\n\n"));
    }
    return body;
}

O assess_quality(O deps) {
    if (item(deps, "scan_results").is_none()) {
        return bridge::ready(py::str("Scan file first!"));
    }
    O agent = bridge::import_attr("tamrix_helmsy.agent.providers", "CodeAssessmentProvider")
                  .attr("get_instance")();
    if (agent.is_none()) {
        return bridge::ready(py::str("Failed to init code assessment agent"));
    }
    O source = util("get_file_source")(item(deps, "filename"));
    O query = agent.attr("query_async")(source, item(deps, "scan_results"));
    return bridge::chain(query, [](O done) { return assessment_report(done.attr("result")()); });
}

O generate_documentation(O deps) {
    O agent =
        bridge::import_attr("tamrix_helmsy.agent.implementations.pydantic_documentation_agents",
                            "PydanticDocumentationAgentProvider")
            .attr("get_instance")();
    if (agent.is_none()) {
        return bridge::ready(py::str("Failed to init documentation agent"));
    }
    O scan_results = item(deps, "scan_results");
    if (scan_results.is_none()) {
        return bridge::ready(py::str("You need to scan the file first!"));
    }
    O doc_type = item(deps, "doc_type");
    if (doc_type.is_none()) {
        return bridge::ready(py::str("Please specify documentation type: technical or business"));
    }
    O documentation_deps =
        bridge::import_attr("tamrix_helmsy.agent.documentation_base_agent", "DocumentationDeps")(
            "code"_a = util("get_file_source")(item(deps, "filename")),
            "scan_results"_a = scan_results);
    bool technical = bridge::compare(doc_type, global("DocType").attr("TECHNICAL"), Py_EQ);
    O query = agent.attr(technical ? "technical_query_tool"
                                   : "business_query_tool")("deps"_a = documentation_deps);
    return bridge::chain(query, [](O done) { return done.attr("result")().attr("documentation"); });
}

O dsa_plus_tool(O ctx) {
    auto texts = std::make_shared<py::list>();
    O log = bridge::native([texts](O msg) { texts->append(msg); });
    O run = global("run_dsa_plus")(ctx.attr("deps"), "log"_a = log);
    return bridge::chain(run, [texts](O done) -> O {
        done.attr("result")();
        return py::str("\n\n").attr("join")(*texts);
    });
}

// --- the chat turn ---------------------------------------------------------------------------

struct Turn {
    py::dict base;
    O publisher;

    void respond(py::dict fields) const {
        py::dict message;
        for (const auto &entry : base) {
            message[entry.first] = entry.second;
        }
        for (const auto &entry : fields) {
            message[entry.first] = entry.second;
        }
        util("publish_json")(message, publisher);
    }
    void menu(bool intro) const {
        py::str text("What would you like to do?");
        if (intro) {
            text = py::str(py::str("Welcome to the Tamrix Helmsy Base Chat!\n\n") + text);
        }
        respond(py::dict("message"_a = text, "options"_a = global("_MAIN_MENU")));
    }
    void task_result(O text, const char *export_name) const {
        respond(py::dict("message"_a = text, "export"_a = true, "exportName"_a = export_name));
    }
};

// Runs a task and publishes its text as the task result, then the menu.
O run_task(std::shared_ptr<Turn> turn, O task, const char *export_name) {
    return bridge::chain(task, [turn, export_name](O done) -> O {
        turn->task_result(done.attr("result")(), export_name);
        turn->menu(false);
        return py::none();
    });
}

// The agent library's bare "openai:" prefix is to move to another OpenAI API (and warns so at
// every run); the chat keeps the Chat Completions API that its model string has always meant.
O run_model(O model_name) {
    if (bridge::truthy(model_name.attr("startswith")("openai:"))) {
        return py::str("openai-chat:") + model_name[bridge::builtin("slice")(7, py::none())];
    }
    return model_name;
}

O handle_turn(O action_json, O scan_results_dict, O publisher) {
    O filename = action_json.attr("get")("filename", "???");
    O message = action_json.attr("get")("message", "???");
    O option = action_json.attr("get")("option", "");
    py::dict deps;
    deps["scan_results"] = scan_results_dict.attr("get")(filename);
    deps["filename"] = filename;
    deps["doc_type"] = py::none();

    auto turn = std::make_shared<Turn>();
    turn->publisher = publisher;
    turn->base["id"] = py::str(bridge::import_attr("uuid", "uuid4")());
    turn->base["type"] = "llm_chat_response";
    turn->base["filename"] = filename;

    auto is = [](O value, const char *text) {
        return bridge::compare(value, py::str(text), Py_EQ);
    };
    if (is(filename, "???")) {
        turn->respond(
            py::dict("message"_a = "No file selected. Open a file first to get recommendations."));
        return bridge::ready(py::none());
    }
    O model_name = global("_model_config").attr("get_model_name")();
    if (model_name.is_none()) {
        turn->respond(py::dict(
            "message"_a = "Failed to start LLM agent: did you set an API key in the settings?"));
        return bridge::ready(py::none());
    }
    if (is(message, "???")) {
        turn->menu(true);
        return bridge::ready(py::none());
    }
    if (is(option, "generate_documentation")) {
        turn->respond(
            py::dict("message"_a = "## Generate Documentation\n\nWhat are you interested in?",
                     "options"_a = global("_DOCUMENTATION_MENU")));
        return bridge::ready(py::none());
    }
    if (is(option, "assess_quality")) {
        return run_task(turn, global("assess_quality")(deps), "code-quality.md");
    }
    for (auto [id, member, export_name] :
         {std::tuple{"generate_documentation:technical", "TECHNICAL", "technical-documentation.md"},
          std::tuple{"generate_documentation:business", "BUSINESS", "business-documentation.md"}}) {
        if (is(option, id)) {
            py::dict copy(deps);
            copy["doc_type"] = global("DocType").attr(member);
            return run_task(turn, global("generate_documentation")(copy), export_name);
        }
    }
    if (is(option, "dsa_plus")) {
        O log =
            Function("log", "msg: str")
                .returns("None")
                .doc("Publish one piece of the pipeline's report")
                .impl([turn](O msg) {
                    turn->respond(py::dict("message"_a = O(msg + py::str("\n\n")),
                                           "export"_a = true, "exportName"_a = "analyse-code.md"));
                })
                .build(module_, "_handle_run_llm_chat.");
        return bridge::chain(global("run_dsa_plus")(deps, "log"_a = log), [turn](O done) -> O {
            done.attr("result")();
            turn->menu(false);
            return py::none();
        });
    }
    // Free chat: the file's conversation so far goes with the prompt, and this run's messages
    // join it once the model has answered.
    O conversation = global("history")[filename];
    O run = global("base_agent")
                .attr("run")(message, "model"_a = run_model(model_name), "deps"_a = deps,
                             "message_history"_a = py::list(conversation));
    return bridge::chain(run, [turn, conversation](O done) -> O {
        O result = done.attr("result")();
        conversation.attr("extend")(result.attr("new_messages")());
        turn->respond(py::dict(result.attr("output").attr("model_dump")()));
        return py::none();
    });
}

void publish_error(O action_json, O publisher, py::error_already_set &e) {
    O error = e.value();
    O filename =
        py::isinstance<py::dict>(action_json) ? action_json.attr("get")("filename") : O(py::none());
    py::dict reply;
    reply["type"] = "llm_chat_response";
    reply["filename"] = filename.is_none() ? O(py::str("unknown")) : filename;
    reply["error"] = py::hasattr(error, "message") ? O(error.attr("message")) : O(py::str(error));
    reply["traceback"] = py::str("\n").attr("join")(formatted_traceback(e));
    util("publish_json")(reply, publisher);
}

O handle_run_llm_chat(O action_json, O scan_results_dict, O publisher) {
    O turn = global("_handle_run_llm_chat")("action_json"_a = action_json,
                                            "scan_results_dict"_a = scan_results_dict,
                                            "publisher_socket"_a = publisher);
    return bridge::chain(turn, [action_json, publisher](O done) -> O {
        try {
            done.attr("result")();
        } catch (py::error_already_set &e) {
            if (!answerable(e) || e.matches(bridge::import_attr("asyncio", "CancelledError"))) {
                throw;
            }
            publish_error(action_json, publisher, e);
        }
        return py::none();
    });
}

py::list options(std::initializer_list<std::pair<const char *, const char *>> rows) {
    py::list menu;
    for (const auto &[id, text] : rows) {
        menu.append(py::dict("id"_a = id, "text"_a = text));
    }
    return menu;
}

O described(const char *text) {
    return bridge::import_attr("pydantic", "Field")("description"_a = text);
}

constexpr const char *kInstructions =
    "You are acting as a data scientist, assisting a user with their data script\n"
    "and or pipeline with a view to help them complete it or debug issues or check for code "
    "quality.\n"
    "\n"
    "Use the \"options\" field in the response to guide the user offering them next actions.\n";

void build_records(bridge::Module &m) {
    m.attr("Fixes") = bridge::eval_in(m, "Dict[int, List[SingleCodeFixWithOrigin]]");
    m.attr("ReconciledFixes") = bridge::eval_in(m, "Dict[int, ReconciledSingleCodeFix]");
    m.attr("env") = m.attr("Environment")("trim_blocks"_a = true, "lstrip_blocks"_a = true);
    py::dict names;
    names["AGENT_API_KEY"] = "google-gla:gemini-2.5-pro";
    names["GOOGLE_API_KEY"] = "google-gla:gemini-2.5-pro";
    names["OPENAI_API_KEY"] = "openai:gpt-4";
    names["ANTHROPIC_API_KEY"] = "anthropic:claude-sonnet-4-5";
    m.attr("ENV_TO_NAMES") = names;

    bridge::make_dataclass(
        m, ClassDef("ModelConfig")
               .doc("Manages model configuration with hot-reloading from .env file")
               .field("dotenv_path", "Optional[Path]", py::none())
               .field("dotenv_updated", "float", py::int_(0))
               .field("model_name", "Optional[str]", py::none())
               .method(Function("get_model_name", "self")
                           .returns("Optional[str]")
                           .doc("Get the full model name, reloading if the config has changed on "
                                "disk")
                           .impl(&get_model_name)));
    m.attr("_model_config") = m.attr("ModelConfig")();

    // No docstrings: pydantic would make them descriptions of the answer's schema, which the
    // model reads beside the field descriptions.
    ClassDef("SuggestedChange")
        .bases("BaseModel")
        .field("description", "str", described("Description of the change"))
        .field("old_code", "str", described("Original line(s) of code. Code only."))
        .field("new_code", "str", described("Proposed replacement code. Code only."))
        .build(m);
    ClassDef("ChatOption")
        .bases("BaseModel")
        .field("id", "str", described("String field used internally to uniquely id option"))
        .field("text", "str", described("Text presented to user as option"))
        .build(m);
    O pydantic_field = bridge::import_attr("pydantic", "Field");
    ClassDef("AgentResult")
        .bases("BaseModel")
        .field("message", "str", described("Markdown message shown back to the user"))
        .field("suggested_changes", "Optional[List[SuggestedChange]]",
               pydantic_field(py::none(),
                              "description"_a =
                                  "Optional list of code changes to the file. These are\n"
                                  "suggestions only and there is currently no mechanism by "
                                  "which we can apply them yet"))
        .field("options", "Optional[List[ChatOption]]",
               pydantic_field(py::none(), "description"_a = "Optional list of possible responses "
                                                            "for the user to take against your "
                                                            "suggestion"))
        .build(m);

    ClassDef("DocType")
        .bases("Enum")
        .doc("The kind of documentation to write.")
        .attr("BUSINESS", py::int_(0))
        .attr("TECHNICAL", py::int_(1))
        .build(m);
    ClassDef("AgentDeps")
        .bases("TypedDict")
        .doc("Dependencies used by agent's tools")
        .field("scan_results", "Optional[AbstractCodeScannerResult]")
        .field("filename", "str")
        .field("doc_type", "Optional[DocType]")
        .build(m);

    m.attr("history") = bridge::import_attr("collections", "defaultdict")(bridge::builtin("list"));
    m.attr("_MAIN_MENU") = options({{"dsa_plus", "Test and fix my pipeline"},
                                    {"generate_documentation", "Document my code"},
                                    {"assess_quality", "Assess my code"},
                                    {"general_chat", "Something else..."}});
    m.attr("_DOCUMENTATION_MENU") = options(
        {{"generate_documentation:technical", "Generate technical documentation for this code"},
         {"generate_documentation:business", "Generate business documentation for this code"}});
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The daemon's language-model chat: menus, tasks, the test-and-fix "
                        "pipeline and free chat about one file";
    module_ = m;
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional"});
    bridge::import_names(m, "typing_extensions", {"TypedDict"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "pydantic", {"BaseModel", "Field"});
    bridge::import_names(m, "jinja2", {"Environment"});
    bridge::import_names(m, "pydantic_ai", {"Agent", "RunContext"});
    bridge::import_names(m, "tamrix_helmsy.agent.agent_utils", {"SingleCodeFixWithOrigin"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_reconciliation_base_agent",
                         {"ReconciledSingleCodeFix"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"State"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.entity_test_result",
                         {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.rca_result", {"RCAResults"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.daemons.utils", {"SendJsonProtocol"});
    build_records(m);

    bridge::def(m, Function("summarize_pipeline_tests",
                            "test_run_dict: Dict[State, List[EntityTestResult]]")
                       .returns("str")
                       .doc("Generate markdown summary of pipeline test results.")
                       .impl(&summarize_pipeline_tests));
    bridge::def(m, Function("summarize_rca_analysis", "scan_results: CodeScannerResult, "
                                                      "rca_issue_dict_by_state: Dict[State, Any]")
                       .returns("str")
                       .doc("Generate markdown summary of RCA analysis.")
                       .impl(&summarize_rca_analysis));
    bridge::def(m, Function("summarize_code_fixes",
                            "scan_results: CodeScannerResult, code_fixes_with_state: Fixes")
                       .returns("str")
                       .doc("Generate markdown summary of LLM-proposed code fixes.")
                       .impl(&summarize_code_fixes));
    bridge::def(m, Function("summarize_reconciled_code_fixes",
                            "scan_results: CodeScannerResult, reconciled_fixes: ReconciledFixes")
                       .returns("str")
                       .doc("Generate markdown summary of reconciled LLM-proposed code fixes.")
                       .impl(&summarize_reconciled_code_fixes));

    bridge::def(m, Function("run_dsa_plus", "deps: AgentDeps, log: Callable[[str], None]")
                       .returns("None")
                       .doc("Analyse Python code and generate AI-powered fixes with detailed "
                            "markdown report")
                       .coroutine()
                       .impl(&run_dsa_plus));
    bridge::def(m, Function("assess_quality", "deps: AgentDeps")
                       .returns("str")
                       .doc("Assesses the quality of the user's code returning a markdown flavour "
                            "report")
                       .coroutine()
                       .impl(&assess_quality));
    bridge::def(m, Function("generate_documentation", "deps: AgentDeps")
                       .returns("str")
                       .doc("Generate Technical or Business documentation of the code as "
                            "Markdown\n    using the LLM DocumentationAgent")
                       .coroutine()
                       .impl(&generate_documentation));

    m.attr("base_agent") =
        m.attr("Agent")("output_type"_a = m.attr("AgentResult"),
                        "deps_type"_a = m.attr("AgentDeps"), "instructions"_a = kInstructions);
    O tool = m.attr("base_agent").attr("tool");
    tool(bridge::def(m,
                     Function("assess_quality_tool", "ctx: RunContext[AgentDeps]")
                         .returns("str")
                         .doc("Assesses the quality of the user's code returning a markdown "
                              "flavour report")
                         .coroutine()
                         .impl([](O ctx) { return global("assess_quality")(ctx.attr("deps")); })));
    tool(bridge::def(
        m, Function("generate_code_documentation_tool", "ctx: RunContext[AgentDeps]")
               .returns("str")
               .doc("Generate technical or business code documentation returning a "
                    "markdown string")
               .coroutine()
               .impl([](O ctx) { return global("generate_documentation")(ctx.attr("deps")); })));
    tool(bridge::def(m, Function("get_source_code", "ctx: RunContext[AgentDeps]")
                            .returns("str")
                            .doc("Get the source code of the user's script as a plain string")
                            .impl([](O ctx) {
                                return util("get_file_source")(item(ctx.attr("deps"), "filename"));
                            })));
    tool(bridge::def(m, Function("dsa_plus", "ctx: RunContext[AgentDeps]")
                            .returns("str")
                            .doc("Analyse Python code and generate AI powered fixes")
                            .coroutine()
                            .impl(&dsa_plus_tool)));

    bridge::def(m, Function("_handle_run_llm_chat",
                            "action_json: Dict[str, Any], "
                            "scan_results_dict: Dict[str, AbstractCodeScannerResult], "
                            "publisher_socket: SendJsonProtocol")
                       .returns("None")
                       .doc("Handle LLM Chat")
                       .coroutine()
                       .impl(&handle_turn));
    bridge::def(m, Function("handle_run_llm_chat",
                            "action_json: Dict[str, Any], "
                            "scan_results_dict: Dict[str, AbstractCodeScannerResult], "
                            "publisher_socket: SendJsonProtocol")
                       .returns("None")
                       .doc("Run one turn of the chat about a file and publish its replies; a "
                            "failure of the turn is published as the error reply")
                       .coroutine()
                       .impl(&handle_run_llm_chat));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::daemons::request_handlers::chat_handler
