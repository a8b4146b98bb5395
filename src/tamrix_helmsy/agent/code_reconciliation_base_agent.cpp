// tamrix_helmsy.agent.code_reconciliation_base_agent: the agent that merges several code fixes
// proposed for the region of one dataset into one fix. The model is told the proposals and what
// the dataset looks like; its merged fix is accepted only when it parses on its own and the
// file, with the fix put into the region, still parses.
//
// As in the code-fix agent, everything the agent library receives is a real Python function
// with its annotations, and the output validator is a coroutine that completes at once, so the
// library neither guesses its signature nor sends it to a worker thread.
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/agent_hooks_internal.hpp"

namespace tamrix_helmsy::agent::code_reconciliation_base_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr int kMaxAgentRetries = 2;
constexpr int kMaxCategoriesInPreview = 5;
constexpr const char *kAgentKey = "reconciliation_agent";

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

py::object get(py::handle mapping, const char *key, py::object fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

template <class... Args> py::str line(const char *pattern, Args &&...args) {
    return py::str(pattern).format(std::forward<Args>(args)...);
}

void debug(const char *message) { global("logger").attr("debug")(message); }

py::str code_fixes_instructions(py::object, py::object ctx) {
    py::list proposals;
    for (py::handle fix : ctx.attr("deps").attr("single_code_fixes")) {
        py::dict entry;
        entry["code"] = fix.attr("code_fix");
        entry["description"] = fix.attr("code_fix_description");
        proposals.append(entry);
    }
    py::object xml =
        global("format_as_xml")(proposals, "root_tag"_a = "Code Fixes", "item_tag"_a = "Code Fix");
    return py::str("The following are the proposed individual code fixes: \n") + py::str(xml);
}

void add_column_lines(py::list &story, py::handle name, py::handle info) {
    story.append(line("- **{}** (dtype: `{}`):", name, get(info, "dtype", py::str("unknown"))));
    if (bridge::truthy(get(info, "is_id_feature"))) {
        story.append(py::str("  - Identifier feature (unique per row)."));
    }
    py::object nulls = get(info, "number_of_nulls");
    if (!nulls.is_none()) {
        story.append(line("  - Missing values: {}", nulls));
    }
    py::object unique = get(info, "number_of_unique");
    if (!unique.is_none()) {
        story.append(line("  - Unique values: {}", unique));
    }
    py::object low = get(info, "min");
    py::object high = get(info, "max");
    if (!low.is_none() && !high.is_none()) {
        py::object mean = get(info, "mean");
        py::object std = get(info, "std");
        py::str range = line("  - Range: [{} to {}]", low, high);
        if (!mean.is_none() && !std.is_none()) {
            range = py::str(range + line(" | Mean: {:.3f} | Std: {:.3f}", mean, std));
        }
        story.append(range);
    }
    py::object categories = get(info, "category_counts");
    if (bridge::truthy(categories)) {
        py::list samples;
        for (py::handle item : categories.attr("items")()) {
            if (py::len(samples) == kMaxCategoriesInPreview) {
                break;
            }
            samples.append(line("{}: {}", item[py::int_(0)], item[py::int_(1)]));
        }
        story.append(line("  - Categories ({} total). Samples: {}", py::len(categories),
                          py::str(", ").attr("join")(samples)));
    }
}

py::str summarize_dataset_metadata(py::object, py::object ctx) {
    py::object meta = ctx.attr("deps").attr("dataset_metadata");
    py::object dataset_id = get(meta, "id", py::str("Unknown"));
    py::object object_id = get(meta, "object_id", py::str("Unknown"));
    py::list story;
    story.append(
        line("The dataset with ID **{}** (object ID {}) was used.", dataset_id, object_id));

    py::object table = get(meta, "table", py::dict());
    py::object rows = get(table, "number_of_rows");
    py::object columns_count = get(table, "number_of_columns");
    if (!rows.is_none() && !columns_count.is_none()) {
        story.append(line("It contains **{} rows** and **{} columns**.", rows, columns_count));
    }
    py::object names = get(meta, "variable_names");
    if (bridge::truthy(names)) {
        story.append(line("Associated variable names: {}.", py::str(", ").attr("join")(names)));
    }
    py::object parent = get(meta, "parent_function", py::dict());
    if (bridge::truthy(parent) && bridge::truthy(get(parent, "function_name"))) {
        story.append(line("Originates from function **{}** (ID: {}).", get(parent, "function_name"),
                          get(parent, "function_id", py::str("N/A"))));
    }
    py::object columns = get(meta, "columns", py::dict());
    if (bridge::truthy(columns)) {
        story.append(py::str("\n### Column-by-column summary"));
        for (py::handle item : columns.attr("items")()) {
            add_column_lines(story, item[py::int_(0)], item[py::int_(1)]);
        }
    }
    py::dict block;
    block["dataset_id"] = object_id;
    block["metadata"] = py::str("\n").attr("join")(story);
    py::object xml = global("format_as_xml")(block, "root_tag"_a = "metadata");
    return py::str("The following is the test metadata: \n<dataset_metadata>") + py::str(xml) +
           py::str("</dataset_metadata>");
}

// The merged fix alone must parse as a module; the reason goes back to the model.
void check_fix_parses(py::handle code_fix) {
    try {
        bridge::import_attr("ast", "parse")(code_fix);
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        if (e.matches(PyExc_SyntaxError)) {
            py::object lineno = error.attr("lineno");
            py::object where = bridge::truthy(lineno) ? lineno : py::str("unknown");
            bridge::raise_from(
                global("ModelRetry"),
                bridge::str(line("Syntax error on line {}: {}.", where, error.attr("msg"))), error);
        }
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            bridge::raise_from(global("ModelRetry"),
                               bridge::str(line("Invalid code structure: {}. Please provide valid "
                                                "Python code.",
                                                error)),
                               error);
        }
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError)) {
            bridge::raise_from(global("ModelRetry"),
                               bridge::str(line("Code is too complex to parse: {}. Please "
                                                "simplify the code.",
                                                error)),
                               error);
        }
        throw;
    }
}

py::object validate_output(py::object ctx, py::object output) {
    py::object code_fix = output.attr("code_fix");
    check_fix_parses(code_fix);
    py::object deps = ctx.attr("deps");
    py::object region = deps.attr("code_fix_region");
    py::object patched = global("apply_code_fix")(
        "full_original_code"_a = deps.attr("original_code"), "code_fix"_a = code_fix,
        "start_line"_a = region.attr("start_line"), "start_column"_a = region.attr("start_column"),
        "end_line"_a = region.attr("end_line"), "end_column"_a = region.attr("end_column"));
    py::tuple verdict = global("verify_code")(patched);
    py::object errors = verdict[1];
    if (bridge::truthy(errors)) {
        bridge::raise(global("ModelRetry"),
                      bridge::str(line("The code fix(es) led to errors in the code: {}. Please fix "
                                       "the Python syntax and try again.",
                                       errors)));
    }
    return output;
}

void construct(bridge::NamedArgs a) {
    py::object self = a["self"];
    py::object temperature = a["temperature"];
    py::object retries = a["max_query_retries"];
    if (bridge::compare(temperature, py::float_(0.0), Py_LT)) {
        temperature = py::float_(0.0);
        debug("Cannot have negative model `temperature` values. Setting to 0.0.");
    }
    if (bridge::compare(retries, py::int_(1), Py_LT)) {
        retries = py::int_(1);
        debug("Cannot have less than 1 query retries. Setting to 1.");
    }
    py::object model_name = a["model_name"];
    py::object name = py::isinstance<py::str>(model_name) && bridge::truthy(model_name)
                          ? model_name
                          : self.attr("get_default_model_name")();
    py::object model = hooks::vendor_model(module_, self, a["api_key"], name, temperature);
    py::object loader = global("PromptLoader")(a["prompt_template_filename"]);
    self.attr("prompt_loader") = loader;
    py::object system_prompt = a["system_prompt"];
    if (system_prompt.is_none()) {
        system_prompt = loader.attr("render")(kAgentKey, "system");
    }
    hooks::attach_agent(module_, self, model, system_prompt, retries, "CodeReconciliationContext",
                        "ReconciledSingleCodeFix",
                        {"code_fixes_instructions", "summarize_dataset_metadata"});
}

py::object run(py::object self, py::object code_context) {
    py::object imports = code_context.attr("code_scan_results").attr("imports");
    py::object description =
        bridge::truthy(imports)
            ? py::object(py::str("These are the packages imported in my script: ") +
                         py::str(imports))
            : py::object(py::str("This script imports no packages."));
    py::object prompt =
        self.attr("prompt_loader")
            .attr("render")(kAgentKey, "user", "imports_description"_a = description);
    return self.attr("agent").attr("run")("user_prompt"_a = prompt, "deps"_a = code_context);
}

py::object run_sync(py::object self, py::object code_context) {
    if (!bridge::import_attr("asyncio", "_get_running_loop")().is_none()) {
        bridge::raise(PyExc_RuntimeError, "Cannot use run_sync from within an async context");
    }
    return bridge::import_attr("asyncio", "run")(self.attr("run")("code_context"_a = code_context));
}

constexpr const char *kInitDoc =
    "Build the agent: the model from get_model (the vendor's default model when model_name is "
    "empty), the system prompt rendered from the template file unless one is given, "
    "max_query_retries output retries (at least 1) and the given temperature (at least 0.0).";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The reconciliation agent: one validated code fix for a dataset's region "
                        "from several proposed fixes.";
    module_ = m;
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "pydantic", {"BaseModel", "Field"});
    bridge::import_names(m, "pydantic_ai",
                         {"Agent", "AgentRunResult", "ModelRetry", "ModelSettings", "RunContext",
                          "UnexpectedModelBehavior", "format_as_xml"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.prompts.utils", {"PromptLoader"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_fix_base_agent",
                         {"InvalidPythonCodeError", "SingleCodeFix"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.code_utils",
                         {"CodeFixRegion", "apply_code_fix", "verify_code"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    m.attr("MAX_AGENT_RETRIES") = py::int_(kMaxAgentRetries);
    m.attr("MAX_CATEGORIES_IN_PREVIEW") = py::int_(kMaxCategoriesInPreview);
    m.attr("logger") = bridge::import_attr("logging", "getLogger")("Code Reconciliation Agent");

    bridge::make_dataclass(
        m, ClassDef("CodeReconciliationContext")
               .doc("The dependencies of one reconciliation run: the source, the region every "
                    "proposal replaces, the proposals, the dataset's metadata and the scan "
                    "result.")
               .field("original_code", "str")
               .field("code_fix_region", "CodeFixRegion")
               .field("single_code_fixes", "List[SingleCodeFix]")
               .field("dataset_metadata", "Dict")
               .field("code_scan_results", "AbstractCodeScannerResult"));

    py::object field = m.attr("Field");
    ClassDef("ReconciledSingleCodeFix")
        .bases("BaseModel")
        .doc("One code fix for a dataset's region, merged from the fixes proposed for it.")
        .field("object_id", "int", field("description"_a = "Dataset's object id"))
        .field("code_fix", "str", field("description"_a = "Code fix"))
        .field("code_fix_description", "str",
               field("description"_a = "Description of what the code fix does."))
        .field("reconciliation_description", "str",
               field("description"_a = "Description of how the different fixes were reconciled."))
        .build(m);

    ClassDef("AbstractCodeFixReconciliationAgent")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("A reconciliation agent over one language model: subclasses supply the model "
             "(get_model) and its default name; run and run_sync return the run result whose "
             "output is the validated ReconciledSingleCodeFix.")
        .method(Function("__init__",
                         "self, api_key: str, "
                         "prompt_template_filename: str = 'reconciliation_prompts.yml', "
                         "model_name: Optional[str] = None, "
                         "system_prompt: Optional[str] = None, "
                         "max_query_retries: int = MAX_AGENT_RETRIES, "
                         "temperature: float = 0.0")
                    .doc(kInitDoc)
                    .impl(&construct))
        .method(
            Function("code_fixes_instructions", "self, ctx: RunContext[CodeReconciliationContext]")
                .returns("str")
                .doc("The proposed fixes, one Code Fix element (code and description) each.")
                .impl(&code_fixes_instructions))
        .method(Function("summarize_dataset_metadata",
                         "self, ctx: RunContext[CodeReconciliationContext]")
                    .returns("str")
                    .doc("The dataset's id, size, names, origin and columns, told in words.")
                    .impl(&summarize_dataset_metadata))
        .staticmethod(Function("validate_output", "ctx: RunContext[CodeReconciliationContext], "
                                                  "output: ReconciledSingleCodeFix")
                          .returns("ReconciledSingleCodeFix")
                          .doc("Accept the merged fix when it parses alone and the file with it "
                               "put into the region has no errors; otherwise send it back to the "
                               "model with the reason.")
                          .eager_coroutine()
                          .impl(&validate_output))
        .abstractmethod(hooks::get_model())
        .abstractmethod(hooks::get_default_model_name())
        .method(Function("run_sync", "self, code_context: CodeReconciliationContext")
                    .returns("AgentRunResult[ReconciledSingleCodeFix]")
                    .doc("Run one reconciliation without a running event loop and return the run "
                         "result; RuntimeError inside a running loop.")
                    .impl(&run_sync))
        .method(Function("run", "self, code_context: CodeReconciliationContext")
                    .returns("AgentRunResult[ReconciledSingleCodeFix]")
                    .doc("Run one reconciliation on the running event loop and return the run "
                         "result; InvalidPythonCodeError when no valid code came within the "
                         "output retries.")
                    .coroutine()
                    .catching(m.attr("UnexpectedModelBehavior"),
                              hooks::raise_invalid_code(m.attr("InvalidPythonCodeError")))
                    .impl(&run))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.code_reconciliation_base_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::code_reconciliation_base_agent
