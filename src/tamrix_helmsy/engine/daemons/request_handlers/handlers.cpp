// tamrix_helmsy.engine.daemons.request_handlers.handlers: the daemon's request handlers for
// scans of files and notebook cells, test runs and root-cause analyses. Each turns every
// failure of its own work into a failure reply, so one bad request never ends the daemon.
#include "bridge/continuation.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/code_fix_context_internal.hpp"
#include "tamrix_helmsy/engine/daemons/daemon_io_internal.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_internal.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_settings_internal.hpp"

#include <functional>
#include <string>

namespace tamrix_helmsy::engine::daemons::request_handlers::handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

O util(const char *name) { return bridge::import_attr("tamrix_helmsy.engine.daemons.utils", name); }

void output(O text) { util("output")(text); }

void publish(py::dict reply, O publisher) { util("publish_json")(reply, publisher); }

void report(O telemetry, O error, const char *event_type, O label) {
    if (bridge::truthy(telemetry)) {
        util("log_error_to_dashboard")(telemetry, error_message(error), event_type, label);
    }
}

// `with manager: body()`, with the manager's exit seeing the body's error.
void within(O manager, const std::function<void()> &body) {
    manager.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &e) {
        manager.attr("__exit__")(e.type(), e.value(), e.trace() ? O(e.trace()) : O(py::none()));
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
}

O get(O mapping, const char *key) {
    return py::isinstance<py::dict>(mapping) ? mapping.attr("get")(key) : O(py::none());
}

// --- request fields ------------------------------------------------------------------------------

// The JSON kinds a request field may be required to have.
enum class Kind { Any, Text, Integer, Object };

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::Text:
        return "a string";
    case Kind::Integer:
        return "an integer";
    case Kind::Object:
        return "an object";
    default:
        return "a value";
    }
}

bool has_kind(O value, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return py::isinstance<py::str>(value);
    case Kind::Integer:
        return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value);
    case Kind::Object:
        return py::isinstance<py::dict>(value);
    default:
        return true;
    }
}

// Checks a field's value: a failure names the action, the field and the form it needs, e.g.
// "test: missing field 'test_config'" or "test: field 'line_no' must be an integer, got "x"".
O checked(O value, const char *action, const char *name, Kind kind) {
    if (value.is_none()) {
        bridge::raise_value_error(std::string(action) + ": missing field '" + name + "'");
    }
    if (!has_kind(value, kind)) {
        std::string shown = bridge::str(io::to_json(value));
        if (shown.size() > 60) {
            shown = shown.substr(0, 57) + "...";
        }
        bridge::raise_value_error(std::string(action) + ": field '" + name + "' must be " +
                                  kind_name(kind) + ", got " + shown);
    }
    return value;
}

O field(O request, const char *action, const char *name, Kind kind) {
    return checked(get(request, name), action, name, kind);
}

// --- what a scan leaves behind -----------------------------------------------------------------

py::set running_thread_ids() {
    py::set ids;
    for (py::handle thread : bridge::import_attr("threading", "enumerate")()) {
        ids.add(thread.attr("ident"));
    }
    return ids;
}

// The names of the threads that started after `before` was taken and still run: the scanned
// code's. The daemon does not wait for them.
py::list threads_left_running(const py::set &before) {
    py::list names;
    for (py::handle thread : bridge::import_attr("threading", "enumerate")()) {
        if (!before.contains(thread.attr("ident")) && bridge::truthy(thread.attr("is_alive")())) {
            names.append(thread.attr("name"));
        }
    }
    return names;
}

void report_threads(py::dict &reply, const py::list &threads) {
    if (py::len(threads) == 0) {
        return;
    }
    reply["threads"] = threads;
    output(py::str("The script left ") + py::str(py::int_(py::len(threads))) +
           py::str(" thread(s) running: ") + py::str(", ").attr("join")(threads));
}

// Runs `scan` within the scan's budget; the threads it started that still run are put in
// `left_running`.
O run_scan(const std::function<O()> &scan, py::list &left_running) {
    py::set before = running_thread_ids();
    O result = run_budgeted(true, scan);
    left_running = threads_left_running(before);
    return result;
}

// Publishes a scan's lineage graph for `filename` as a reply of type `type`, with its scan errors
// and the threads it left running.
void publish_lineage(const char *type, O result, O filename, const py::list &left_running,
                     O publisher) {
    py::dict reply;
    reply["type"] = type;
    reply["result"] = result.attr("create_full_lineage_graph")("graph_format"_a = "json");
    reply["filename"] = filename;
    reply["scan_error"] = result.attr("scan_errors");
    report_threads(reply, left_running);
    publish(reply, publisher);
}

// Publishes the failure `e` of the scan of `filename`, with its traceback; returns the error.
O publish_scan_failure(py::error_already_set &e, O filename, O publisher) {
    O error = e.value();
    output(py::str("Scan Exception: ") + py::str(filename));
    py::dict reply;
    reply["type"] = "scan_failure";
    reply["result"] = failure_text(error, true);
    reply["filename"] = filename;
    reply["traceback"] = formatted_traceback(e);
    publish(reply, publisher);
    return error;
}

// Publishes the failure reply of type `type` for `filename`, whose result is the error's text,
// and reports it to the dashboard as a scan failure labelled `label`.
void publish_step_failure(const char *type, O error, O filename, O publisher, O telemetry,
                          const char *label) {
    py::dict reply;
    reply["type"] = type;
    reply["result"] = failure_text(error, false);
    reply["filename"] = filename;
    publish(reply, publisher);
    report(telemetry, error, "scan", py::str(label));
}

// The file to read: a relative path is resolved once, against the workspace when there is one,
// else against the daemon's working folder.
O resolve_source(O file, O workspace) {
    if (!py::isinstance<py::str>(file) || py::len(file) == 0) {
        return file;
    }
    O os_path = bridge::import_module("os.path");
    if (bridge::truthy(os_path.attr("isabs")(file))) {
        return file;
    }
    O base = py::isinstance<py::str>(workspace) && py::len(workspace) > 0
                 ? O(os_path.attr("abspath")(workspace))
                 : O(bridge::import_attr("os", "getcwd")());
    return os_path.attr("join")(base, file);
}

void handle_scan(O action_json, O code_scanner, O recommender_repository, O scan_results_dict,
                 O publisher, O produce_recommendations, O telemetry) {
    O get_value = util("get_value_from_json");
    O file = get_value(action_json, "path", "file");
    O workspace = get_value(action_json, "path", "workspace");
    if (file.is_none()) {
        py::dict reply;
        reply["type"] = "scan_failure";
        reply["result"] = "No file provided";
        reply["filename"] = py::none();
        publish(reply, publisher);
        return;
    }
    O source = resolve_source(file, workspace);
    if (workspace.is_none()) {
        // The project of a file sent alone is the file's own folder.
        workspace = py::isinstance<py::str>(source) && py::len(source) > 0
                        ? O(bridge::import_attr("os.path", "dirname")(source))
                        : O(bridge::import_attr("os", "getcwd")());
    }
    output(py::str("Workspace: ") + py::str(workspace));
    output(py::str("Scanning Python File: ") + py::str(file));
    py::list left_running;
    try {
        checked(file, "scan", "path.file", Kind::Text);
        checked(workspace, "scan", "path.workspace", Kind::Text);
        within(util("chdir_project_workspace")(source, workspace), [&] {
            scan_results_dict[file] =
                run_scan([&] { return util("scan_file")(code_scanner, source); }, left_running);
        });
        output(py::str("Completed scan."));
    } catch (py::error_already_set &e) {
        io::end_if_forked();
        if (!answerable(e)) {
            throw;
        }
        O error = publish_scan_failure(e, file, publisher);
        report(telemetry, error, "scan", py::str(""));
        output(py::str("Exception: ") + py::str(error));
        return;
    }
    O result = scan_results_dict[file];
    output(py::str("Scan produced ") + py::str(py::int_(py::len(result.attr("values")))) +
           py::str(" objects."));
    try {
        O scan_errors = result.attr("scan_errors");
        if (bridge::truthy(scan_errors)) {
            scan_errors[py::str("filename")] = file;
        }
        publish_lineage("df_lineage", result, file, left_running, publisher);
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        publish_step_failure("lineage_failure", e.value(), file, publisher, telemetry, "lineage");
        return;
    }
    if (!bridge::truthy(produce_recommendations)) {
        return;
    }
    try {
        output(py::str("Getting recommendations from scan..."));
        O records = util("generate_recommendations")(
            "recommender_repository"_a = recommender_repository, "scan_results"_a = result);
        py::dict reply;
        reply["type"] = "recommendations";
        reply["msg"] = py::str("Scanned ") + py::str(file);
        reply["result"] = records;
        reply["filename"] = file;
        publish(reply, publisher);
        output(py::str("Scan produced ") + py::str(py::int_(py::len(records))) +
               py::str(" recommendations."));
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        publish_step_failure("recommendation_failure", e.value(), file, publisher, telemetry,
                             "recommendation");
    }
}

void handle_scan_cell(O module, O action_json, O context) {
    O cell_id = get(action_json, "cellId");
    O code = get(action_json, "code");
    O filename = get(action_json, "filename");
    O workspace = get(action_json, "workspace");
    O publisher = context.attr("publisher");
    if (!bridge::truthy(cell_id) || !bridge::truthy(code) || !bridge::truthy(filename)) {
        py::dict reply;
        reply["type"] = "scan_cell_failure";
        reply["result"] = "Bad request";
        publish(reply, publisher);
        return;
    }
    try {
        O shell = module.attr("get_ipython")();
        if (shell.is_none()) {
            bridge::raise(PyExc_Exception, "Ipython not found");
        }
        O result;
        py::list left_running;
        within(util("chdir_project_workspace")(filename, workspace), [&] {
            py::dict globals;
            globals["__file__"] = filename;
            O scanner = context.attr("code_scanner");
            result = run_scan(
                [&] {
                    return scanner.attr("scan_code")("code_str"_a = code,
                                                     "scan_globals"_a = globals,
                                                     "scan_locals"_a = shell.attr("user_ns"));
                },
                left_running);
        });
        publish_lineage("df_lineage_cell", result, filename, left_running, publisher);
        output(py::str("Completed scan."));
    } catch (py::error_already_set &e) {
        io::end_if_forked();
        if (!answerable(e)) {
            throw;
        }
        publish_scan_failure(e, filename, publisher);
    }
}

O alias_of(O action_json) { return get(get(action_json, "test_config"), "alias"); }

void handle_run_test(O action_json, O scan_results_dict, O test_results_dict, O rca_recommender,
                     O telemetry, O publisher) {
    O test_id = get(action_json, "test_id");
    O path = get(action_json, "path");
    try {
        output(py::str("Test started: ") + py::str(test_id));
        output(py::str("Using scan results for ") + py::str(path));
        checked(test_id, "test", "test_id", Kind::Any);
        checked(path, "test", "path", Kind::Text);
        O entry = scan_results_dict[path];
        if (entry.is_none()) {
            return;
        }
        O line_no = field(action_json, "test", "line_no", Kind::Integer);
        O test_config = field(action_json, "test", "test_config", Kind::Object);
        O outcome = run_budgeted(false, [&] {
            return util("run_test")("scan_results"_a = entry, "rca_recommender"_a = rca_recommender,
                                    "line_number"_a = line_no, "test_config"_a = test_config,
                                    "telemetry"_a = telemetry);
        });
        outcome[py::str("test_id")] = test_id;
        py::dict reply;
        reply["type"] = "test_result";
        reply["result"] = outcome;
        reply["filename"] = path;
        publish(reply, publisher);
        output(py::str("Test finished: ") + py::str(test_id));
        test_results_dict[test_id] = outcome;
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        O error = e.value();
        output(py::str("Test Exception: ") + py::str(test_id));
        py::dict reply;
        reply["type"] = "test_failure";
        reply["result"] = failure_text(error, false);
        reply["test_id"] = test_id;
        reply["filename"] = path;
        publish(reply, publisher);
        report(telemetry, error, "test", alias_of(action_json));
        output(py::str("Exception: ") + py::str(error));
        // An id the editor sent that cannot key a map was never stored.
        if (PyObject_Hash(test_id.ptr()) == -1) {
            PyErr_Clear();
        } else {
            test_results_dict.attr("pop")(test_id, py::none());
        }
    }
}

// The root-cause analysis of a request's failed test along the lineage of its scanned file,
// published as "rca_result"; returns the analysis.
O analyse_and_publish(O action_json, const char *action, O entry, O test_id, O path, O publisher) {
    O rca_config = field(action_json, action, "rca_config", Kind::Object);
    O test_config = field(action_json, action, "test_config", Kind::Object);
    O rca_results = run_budgeted(false, [&] {
        return util("run_rca")("scan_results"_a = entry, "test_config"_a = test_config,
                               "rca_config"_a = rca_config);
    });
    auto pair = bridge::unpack(util("format_rca_results")(rca_results), 2);
    output(py::str("RCA finished on failed test : ") + py::str(test_id));
    O findings = pair[0];
    findings[py::str("state")] = py::str("completed");
    findings[py::str("test_id")] = test_id;
    findings[py::str("interpretation")] = pair[1];
    findings[py::str("rca_subgraph")] =
        rca_results.attr("get_rca_data_lineage_subgraph")("lineage_format"_a = "json");
    py::dict reply;
    reply["type"] = "rca_result";
    reply["result"] = findings;
    reply["filename"] = path;
    publish(reply, publisher);
    output(py::str("RCA published on failed test : ") + py::str(test_id));
    return rca_results;
}

void handle_run_rca(O action_json, O scan_results_dict, O publisher, O telemetry) {
    O test_id = get(action_json, "test_id");
    O path = get(action_json, "path");
    try {
        output(py::str("RCA started on failed test : ") + py::str(test_id));
        checked(test_id, "rca", "test_id", Kind::Any);
        checked(path, "rca", "path", Kind::Text);
        O entry = scan_results_dict[path];
        if (entry.is_none()) {
            return;
        }
        analyse_and_publish(action_json, "rca", entry, test_id, path, publisher);
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        O error = e.value();
        output(py::str("RCA Exception on : ") + py::str(test_id));
        py::dict inner;
        inner["state"] = "error";
        inner["result"] = py::str(error);
        inner["test_id"] = test_id;
        inner["filename"] = path;
        py::dict reply;
        reply["type"] = "rca_failure";
        reply["result"] = inner;
        publish(reply, publisher);
        report(telemetry, error, "rca", alias_of(action_json));
        output(py::str("Exception: ") + py::str(error));
    }
}

// --- code fixes ----------------------------------------------------------------------------------

// The text of a code-fix failure: the error's `message` when it has one, else its text.
O dsa_failure_text(O error) {
    return py::hasattr(error, "message") ? O(error.attr("message")) : O(py::str(error));
}

void publish_dsa_failure(O error, O test_id, O path, O publisher) {
    output(py::str("DSA Exception on : ") + py::str(test_id));
    py::dict inner;
    inner["state"] = "error";
    inner["result"] = dsa_failure_text(error);
    inner["test_id"] = test_id;
    py::dict reply;
    reply["type"] = "dsa_failure";
    reply["result"] = inner;
    reply["filename"] = path;
    publish(reply, publisher);
    output(py::str("Exception: ") + py::str(error));
}

// The "dsa_result" reply: the first proposed fix, the region it replaces and the run's tokens.
void publish_dsa_result(O run_result, O regions, O test_id, O path, O publisher) {
    O fix = run_result.attr("output").attr("code_fixes")[py::int_(0)];
    O region = regions[fix.attr("object_id")];
    // The agent library gives the run's usage as a property; releases before 1.x as a method.
    O usage = run_result.attr("usage");
    if (!py::hasattr(usage, "input_tokens")) {
        usage = usage();
    }
    py::dict result;
    result["state"] = "completed";
    result["test_id"] = test_id;
    result["result"] = fix.attr("code_fix");
    result["original"] = region.attr("code");
    result["originalLine"] = region.attr("start_line");
    result["originalStartLine"] = region.attr("start_line");
    result["originalStartColumn"] = region.attr("start_column");
    result["originalEndLine"] = region.attr("end_line");
    result["originalEndColumn"] = O(region.attr("end_column")) + py::int_(1);
    result["description"] = fix.attr("code_fix_description");
    result["inputTokens"] = usage.attr("input_tokens");
    result["outputTokens"] = usage.attr("output_tokens");
    py::dict reply;
    reply["type"] = "dsa_result";
    reply["result"] = result;
    reply["filename"] = path;
    publish(reply, publisher);
}

O handle_run_dsa(O action_json, O scan_results_dict, O publisher) {
    O test_id = get(action_json, "test_id");
    O path = get(action_json, "path");
    O agent;
    try {
        agent = bridge::import_attr("tamrix_helmsy.agent.implementations.pydantic_agent",
                                    "PydanticCodeFixAgentProvider")
                    .attr("get_instance")();
        if (agent.is_none()) {
            output(py::str("DSA Exception on : ") + py::str(test_id));
            py::dict inner;
            inner["state"] = "error";
            inner["result"] = "LLM agent not available";
            inner["test_id"] = test_id;
            inner["filename"] = path;
            py::dict reply;
            reply["type"] = "dsa_failure";
            reply["result"] = inner;
            publish(reply, publisher);
            return bridge::ready(py::none());
        }
        output(py::str("RCA started on failed test : ") + py::str(test_id));
        checked(test_id, "run_dsa", "test_id", Kind::Any);
        checked(path, "run_dsa", "path", Kind::Text);
        O entry = scan_results_dict[path];
        if (entry.is_none()) {
            bridge::raise_value_error("Scan results not found for file");
        }
        O rca_results =
            analyse_and_publish(action_json, "run_dsa", entry, test_id, path, publisher);

        output(py::str("Preparing prompt"));
        ::tamrix_helmsy::agent::code_fix_context::Maps maps =
            ::tamrix_helmsy::agent::code_fix_context::collect(entry, rca_results);
        // Without a region the model has nothing to replace: asking it would only cost a query
        // and end in an error that tells the user nothing.
        if (py::len(maps.regions) == 0) {
            bridge::raise_value_error("No code region was found for the root causes of the "
                                      "failed test, so no code fix can be proposed.");
        }
        O prompt = bridge::import_attr("tamrix_helmsy.agent.prompts",
                                       "PydanticPrompt")("imports"_a = entry.attr("imports"));
        output(py::str("Making query to Pydantic Agent"));
        O context =
            bridge::import_attr("tamrix_helmsy.agent.code_fix_base_agent", "FullCodeContext")(
                "original_code"_a = util("get_file_source")(path),
                "code_fix_regions"_a = maps.regions, "code_scan_results"_a = entry,
                "test_result_metadata"_a = maps.tests, "dataset_metadata"_a = maps.datasets);
        O query = agent.attr("query_async")(prompt, "code_context"_a = context);
        O regions = maps.regions;
        return bridge::then(query, [regions, test_id, path, publisher](O done) -> O {
            try {
                O run_result = done.attr("result")();
                output(py::str("Response from agent received"));
                publish_dsa_result(run_result, regions, test_id, path, publisher);
            } catch (py::error_already_set &e) {
                if (!answerable(e) || e.matches(bridge::import_attr("asyncio", "CancelledError"))) {
                    throw;
                }
                publish_dsa_failure(e.value(), test_id, path, publisher);
            }
            return py::none();
        });
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        publish_dsa_failure(e.value(), test_id, path, publisher);
        return bridge::ready(py::none());
    }
}

// --- code assessment -----------------------------------------------------------------------

// The one thread that runs assessments, with an event loop of its own that it keeps: the
// agent's blocking run refuses the thread of the daemon's running loop, and the agent's client
// keeps connections that belong to the loop they were opened on. Requests still run one at a
// time: the handler waits for its assessment.
O assessment_worker() {
    static py::handle worker; // made on the first assessment, kept for the process
    if (!worker) {
        O own_loop = bridge::native([]() {
            O asyncio = bridge::import_module("asyncio");
            asyncio.attr("set_event_loop")(asyncio.attr("new_event_loop")());
        });
        worker = bridge::import_attr("concurrent.futures", "ThreadPoolExecutor")(
                     "max_workers"_a = 1, "thread_name_prefix"_a = "assessment",
                     "initializer"_a = own_loop)
                     .release();
    }
    return py::reinterpret_borrow<O>(worker);
}

void publish_assessment_error(O result, O path, O publisher) {
    py::dict inner;
    inner["state"] = "error";
    inner["result"] = result;
    py::dict reply;
    reply["type"] = "assessment_error";
    reply["result"] = inner;
    reply["filename"] = path;
    publish(reply, publisher);
}

void handle_code_assessment(O action_json, O scan_results_dict, O publisher) {
    O agent = bridge::import_attr("tamrix_helmsy.agent.providers", "CodeAssessmentProvider")
                  .attr("get_instance")();
    O path = action_json[py::str("path")];
    if (agent.is_none()) {
        output(py::str("Assessment exception on : ") + py::str(path));
        publish_assessment_error(py::str("LLM agent not available"), path, publisher);
        return;
    }
    try {
        O entry = scan_results_dict[path];
        if (entry.is_none()) {
            bridge::raise_value_error("Scan results not found for file");
        }
        O code = util("get_file_source")(path);
        output(py::str("Making query to Assessment Agent"));
        O run_result =
            assessment_worker().attr("submit")(agent.attr("query"), code, entry).attr("result")();
        O sections = run_result.attr("output").attr("model_dump")();
        output(py::str("Response from agent received"));
        py::list items;
        for (py::handle item : sections.attr("items")()) {
            py::dict section;
            section["title"] = item[py::int_(0)];
            section["body"] = item[py::int_(1)];
            items.append(section);
        }
        py::dict inner;
        inner["state"] = "completed";
        inner["test_id"] = path;
        inner["result"] = items;
        py::dict reply;
        reply["type"] = "assessment_result";
        reply["result"] = inner;
        reply["filename"] = path;
        publish(reply, publisher);
    } catch (py::error_already_set &e) {
        if (!answerable(e)) {
            throw;
        }
        output(py::str("Assessment Exception on : ") + py::str(path));
        publish_assessment_error(formatted_traceback(e), path, publisher);
        output(py::str("Exception: ") + py::str(e.value()));
    }
}

O no_ipython() { return py::none(); }

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Request handlers of the editor daemon";
    bridge::import_names(m, "typing", {"Any", "Dict", "Optional"});
    try {
        m.attr("get_ipython") = bridge::import_attr("IPython.core.getipython", "get_ipython");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        bridge::def(m, Function("get_ipython")
                           .doc("The notebook shell of this process: none without IPython")
                           .impl(&no_ipython));
    }

    ClassDef("DSAAgentNotFoundError")
        .bases("Exception")
        .doc("Raised when no language-model agent is available for a code fix")
        .build(m);

    bridge::def(m, Function("handle_scan",
                            "*, action_json: Dict[str, Any], code_scanner: Any, "
                            "recommender_repository: Any, scan_results_dict: Dict[str, Any], "
                            "publisher_socket: Any, produce_recommendations: bool = True, "
                            "telemetry: Optional[Any] = None")
                       .returns("None")
                       .doc("Scan a file, keep its result, publish its lineage and its "
                            "recommended tests")
                       .impl(&handle_scan));
    py::object module = m;
    bridge::def(m, Function("handle_scan_cell", "action_json: Dict[str, Any], context: Any")
                       .returns("None")
                       .doc("Scan one notebook cell in the notebook's namespace and publish its "
                            "lineage")
                       .impl([module](O action_json, O context) {
                           handle_scan_cell(module, action_json, context);
                       }));
    bridge::def(m, Function("handle_run_test",
                            "action_json: Dict[str, Any], scan_results_dict: Dict[str, Any], "
                            "test_results_dict: Dict[str, Dict], rca_recommender: Any, "
                            "telemetry: Any, publisher_socket: Any")
                       .returns("None")
                       .doc("Run one recommended test on a scanned file and publish its result")
                       .impl(&handle_run_test));
    bridge::def(m, Function("handle_run_rca",
                            "action_json: Dict[str, Any], scan_results_dict: Dict[str, Any], "
                            "publisher_socket: Any, telemetry: Any")
                       .returns("None")
                       .doc("Explain a failed test by a root-cause analysis along the lineage")
                       .impl(&handle_run_rca));

    bridge::def(m, Function("handle_run_dsa",
                            "action_json: Dict[str, Any], scan_results_dict: Dict[str, Any], "
                            "publisher_socket: Any")
                       .returns("None")
                       .doc("Repeat a failed test's root-cause analysis, publish it, and publish "
                            "the code-fix agent's fix for the code behind it")
                       .coroutine()
                       .impl(&handle_run_dsa));

    bridge::def(m, Function("handle_code_assessment",
                            "action_json: Dict[str, Any], scan_results_dict: Dict[str, Any], "
                            "publisher_socket: Any")
                       .returns("None")
                       .doc("Have the code assessment agent review a scanned file and publish its "
                            "report, one titled item per section")
                       .impl(&handle_code_assessment));

    py::list exports;
    for (const char *name : {"handle_code_assessment", "handle_run_dsa", "handle_run_rca",
                             "handle_run_test", "handle_scan", "handle_scan_cell"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
    init_settings_and_login(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.daemons.request_handlers.handlers", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::daemons::request_handlers::handlers
