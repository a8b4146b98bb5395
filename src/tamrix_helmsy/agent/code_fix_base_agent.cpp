// tamrix_helmsy.agent.code_fix_base_agent: the code-fix agent. It asks a language model for
// replacement code for the source regions that produced the datasets behind failed tests, and
// accepts an answer only when every replacement parses and the whole source, with all of them
// spliced in, passes the static check.
//
// The agent library calls the instructions anew on every run (in a worker thread, as they are
// plain functions), hands every structured answer to the output validator and sends the
// validator's message back to the model until the output retries are used up. Everything the
// library receives is a real Python function with its annotations, so the library can tell
// which ones take the run context and which are coroutines.
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/agent_hooks_internal.hpp"
#include "tamrix_helmsy/agent/code_fix_base_agent_internal.hpp"

namespace tamrix_helmsy::agent::code_fix_base_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr int kMaxAgentRetries = 2;
using hooks::kInvalidCode;

// pydantic publishes this text as the description of the output schema, so the model reads it.
constexpr const char *kCodeFixOutputDoc =
    "A data class representing the output of a code fix operation.\n"
    "\n"
    "This class inherits from Pydantic's BaseModel to provide data validation and\n"
    "serialization.";

constexpr const char *kTestLeadIn = "The following is the test metadata <dataset_test_metadata>";
constexpr const char *kDatasetLeadIn = "The following is the test metadata <dataset_metadata>";
constexpr const char *kSnippetLeadIn =
    "The following are the code snippets identified as being the root cause of issues:\n"
    "<code_snippets>";

// The module: names the agent reads from its own namespace at call time (the prompt store, the
// splicing and checking routines, the library's classes), as module-level names are read.
py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

py::object get(py::handle mapping, const char *key, py::object fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

// A line with values in their ordinary text form (the host's `format`), e.g. "{}" or "{:.3f}".
template <class... Args> py::str line(const char *pattern, Args &&...args) {
    return py::str(pattern).format(std::forward<Args>(args)...);
}

// The host's `str` of every element, joined with a comma and a blank.
py::str joined(py::handle items) {
    py::list texts;
    for (py::handle item : items) {
        texts.append(py::str(item));
    }
    return py::str(", ").attr("join")(texts);
}

py::str lines(const py::list &story) { return py::str("\n").attr("join")(story); }

bool is_mapping(py::handle value) {
    return py::isinstance(value, bridge::import_attr("collections.abc", "Mapping"));
}

// A list or tuple (or a subclass) without its None elements; anything else is empty.
py::list clean_list(py::handle value) {
    py::list out;
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
        return out;
    }
    for (py::handle item : value) {
        if (!item.is_none()) {
            out.append(item);
        }
    }
    return out;
}

// One element per dataset: `root_tag` holding the dataset's id, then `field` with its text.
py::str xml_block(const char *root_tag, py::handle dataset_id, const char *field, py::handle text) {
    py::dict block;
    block["dataset_id"] = dataset_id;
    block[field] = text;
    return global("format_as_xml")(block, "root_tag"_a = root_tag);
}

// The blocks back to back, behind the lead-in and before the closing tag.
py::str enclosed(const char *lead_in, const py::list &blocks, const char *closing) {
    return py::str(lead_in) + py::str("").attr("join")(blocks) + py::str(closing);
}

} // namespace

py::list test_story(py::handle rca_dataset_id, py::handle entry, bool with_terminal_features) {
    py::object test_name = get(entry, "test_name", py::str("Unknown test"));
    py::object description = get(entry, "description", py::str(""));
    py::object comparison_id = get(entry, "comparison_dataset_object_id");
    py::object model_id = get(entry, "model_object_id");
    py::object summary = get(entry, "results_summary", py::dict());
    // A result without compatible tables stores a text here; it has no findings to describe,
    // and it must not end the whole query.
    if (!is_mapping(summary)) {
        summary = py::dict();
    }
    py::list features = clean_list(get(summary, "features", py::list()));
    py::list measures = clean_list(get(summary, "measure", py::list()));
    py::object thresholds = get(summary, "thresholds");
    py::object value = get(summary, "value");
    py::object terminal_features =
        with_terminal_features ? get(entry, "terminal_features_set") : py::none();
    py::object features_grouped =
        with_terminal_features ? get(entry, "features_grouped") : py::none();

    py::list story;
    story.append(line("The test **{}** was executed.", test_name));
    story.append(line("It is designed to: {}", description));
    story.append(line("The test was run on the dataset with ID **{}**.", rca_dataset_id));
    if (bridge::truthy(comparison_id)) {
        story.append(line("It also compared this dataset to another dataset with ID **{}**.",
                          comparison_id));
    }
    if (bridge::truthy(model_id)) {
        story.append(line("The test involved a model identified as **{}**.", model_id));
    }
    story.append(py::str(""));
    story.append(py::str("### What the test discovered"));
    if (bridge::truthy(thresholds)) {
        story.append(line("- The expected acceptable range for this test is {} (interpreted "
                          "according to test type).",
                          thresholds));
    }
    if (bridge::truthy(value)) {
        story.append(
            line("- The measured value is {} and is outside the range of the thresholds.", value));
    }
    if (bridge::truthy(terminal_features)) {
        story.append(line("The issues that have their root cause in the datasets for this test "
                          "are associated with the following features: {}.",
                          joined(terminal_features)));
        if (bridge::truthy(features_grouped)) {
            story.append(py::str(" These features are grouped together and any fix should "
                                 "address them as a whole not individually"));
        }
    } else if (!features.empty()) {
        story.append(
            line("The issue is associated with the following features: {}.", joined(features)));
    } else {
        story.append(py::str("No specific features were flagged by the test."));
    }
    if (!measures.empty()) {
        story.append(line("The test reported these measure values: {}.", joined(measures)));
    } else {
        story.append(py::str("The test did not report any associated measures."));
    }
    return story;
}

namespace {

void add_column_lines(py::list &story, py::handle column_name, py::handle column) {
    py::object dtype = get(column, "dtype", py::str("unknown"));
    py::object nulls = get(column, "number_of_nulls", py::int_(0));
    py::object unique = get(column, "number_of_unique");
    py::object is_id = get(column, "is_id_feature", py::bool_(false));
    py::object low = get(column, "min");
    py::object high = get(column, "max");
    py::object mean = get(column, "mean");
    py::object std = get(column, "std");
    py::object categories = get(column, "category_counts");

    story.append(line("- **{}** (dtype: `{}`):", column_name, dtype));
    if (bridge::truthy(is_id)) {
        story.append(py::str("  - This column is marked as an identifier feature, meaning "
                             "values uniquely identify rows."));
    }
    if (bridge::compare(nulls, py::int_(0), Py_EQ)) {
        story.append(py::str("  - Contains no missing values."));
    } else {
        story.append(line("  - Contains {} missing values.", nulls));
    }
    story.append(line("  - Has {} unique values.", unique));
    if (!low.is_none() || !high.is_none()) {
        story.append(line("  - Numeric values range from {} to {}.", low, high));
        if (!mean.is_none() && !std.is_none()) {
            story.append(line("  - Mean: {:.3f}, Standard deviation: {:.3f}.", mean, std));
        }
    }
    if (bridge::truthy(categories)) {
        story.append(line("  - Categorical column with {} categories.", py::len(categories)));
        py::list preview;
        for (py::handle item : categories.attr("items")()) {
            if (preview.size() == 5) {
                break;
            }
            preview.append(line("{}: {}", item[py::int_(0)], item[py::int_(1)]));
        }
        story.append(line("  - Sample categories: {}", py::str(", ").attr("join")(preview)));
    }
    story.append(py::str(""));
}

} // namespace

py::list dataset_story(py::handle record) {
    py::object table = get(record, "table", py::dict());
    py::object variable_names = get(record, "variable_names", py::list());
    py::object parent_function = get(record, "parent_function");
    py::object columns = get(record, "columns", py::dict());

    py::list story;
    story.append(line("The dataset with ID **{}** (object ID {}) was used in this analysis.",
                      get(record, "id"), get(record, "object_id")));
    story.append(line("It contains **{} rows** and **{} columns**.", get(table, "number_of_rows"),
                      get(table, "number_of_columns")));
    if (bridge::truthy(variable_names)) {
        story.append(line("It is associated with the following variable names: {}.",
                          py::str(", ").attr("join")(variable_names)));
    }
    if (bridge::truthy(parent_function)) {
        story.append(line("The dataset originates from the function **{}** (function ID {}).",
                          get(parent_function, "function_name"),
                          get(parent_function, "function_id")));
    }
    story.append(py::str(""));
    story.append(py::str("### Column-by-column summary"));
    for (py::handle item : columns.attr("items")()) {
        add_column_lines(story, item[py::int_(0)], item[py::int_(1)]);
    }
    story.append(py::str(
        "This summary provides an overview of the dataset's structure and value distributions."));
    return story;
}

namespace {

py::str summarize_test_metadata(py::object, py::object ctx) {
    py::list blocks;
    for (py::handle item : ctx.attr("deps").attr("test_result_metadata").attr("items")()) {
        py::object key = item[py::int_(0)];
        blocks.append(xml_block("test_metadata", key, "metadata",
                                lines(test_story(key, item[py::int_(1)], true))));
    }
    return enclosed(kTestLeadIn, blocks, "</dataset_test_metadata>");
}

py::str summarize_dataset_metadata(py::object, py::object ctx) {
    py::list blocks;
    for (py::handle record : ctx.attr("deps").attr("dataset_metadata").attr("values")()) {
        py::str story = lines(dataset_story(record));
        blocks.append(xml_block("metadata", get(record, "object_id"), "metadata", story));
    }
    return enclosed(kDatasetLeadIn, blocks, "</dataset_metadata>");
}

py::str dataset_code_snippets(py::object, py::object ctx) {
    py::list blocks;
    for (py::handle item : ctx.attr("deps").attr("code_fix_regions").attr("items")()) {
        blocks.append(
            xml_block("code_snippet", item[py::int_(0)], "code", item[py::int_(1)].attr("code")));
    }
    return enclosed(kSnippetLeadIn, blocks, "</code_snippets>");
}

} // namespace

void check_fix_syntax(py::handle code, py::handle model_retry) {
    try {
        bridge::import_attr("ast", "parse")(code);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) {
            throw;
        }
        py::object error = e.value();
        py::object lineno = error.attr("lineno");
        py::object where = bridge::truthy(lineno) ? lineno : py::str("unknown");
        bridge::raise_from(model_retry,
                           bridge::str(line("Syntax error on line {}: {}. Please fix the "
                                            "Python syntax and try again.",
                                            where, error.attr("msg"))),
                           error);
    }
}

void build_agent(py::handle module, py::object self, py::object api_key, py::object model_name,
                 py::object system_prompt, py::object max_query_retries, py::object temperature,
                 std::initializer_list<const char *> instructions) {
    py::object name =
        bridge::truthy(model_name) ? model_name : self.attr("get_default_model_name")();
    py::object model = hooks::vendor_model(module, self, api_key, name, temperature);
    py::object prompt =
        bridge::truthy(system_prompt) ? system_prompt : module.attr("get_prompt")("system_prompt");
    hooks::attach_agent(module, self, model, prompt, max_query_retries, "FullCodeContext",
                        "CodeFixOutput", instructions);
}

py::object run_query(py::handle module, py::object self, py::object prompt,
                     py::object code_context) {
    try {
        return self.attr("agent").attr("run_sync")(prompt, "deps"_a = code_context);
    } catch (py::error_already_set &e) {
        if (!e.matches(module.attr("UnexpectedModelBehavior"))) {
            throw;
        }
        bridge::raise_from(module.attr("InvalidPythonCodeError"), kInvalidCode, e.value());
    }
}

namespace {

// A fix under an object id without a region, or a region without a fix, is the model's mistake,
// not a fault of the regions: it goes back to the model with the ids it must use. Left to the
// splice, it would end the run with a size error or splice a fix under a wrong id.
void check_object_ids(const py::dict &code_fix_dict, py::handle code_fix_regions) {
    py::list expected;
    for (py::handle object_id : code_fix_regions) {
        expected.append(object_id);
    }
    py::list received;
    for (const auto &item : code_fix_dict) {
        received.append(item.first);
    }
    if (bridge::compare(py::set(expected), py::set(received), Py_EQ)) {
        return;
    }
    py::object received_text = received.empty() ? py::str("none") : joined(received);
    bridge::raise(
        global("ModelRetry"),
        bridge::str(line("The code fixes must carry the object ids of the code "
                         "snippets, one fix for each: expected object ids {}, received "
                         "{}. Please give one code fix for each expected object id and "
                         "try again.",
                         expected.empty() ? py::str("none") : joined(expected), received_text)));
}

py::object validate_output(py::object ctx, py::object output) {
    py::object code_fixes = output.attr("code_fixes");
    // Every fix must parse as a module of its own; the first that does not goes back to the model.
    for (py::handle fix : code_fixes) {
        check_fix_syntax(fix.attr("code_fix"), global("ModelRetry"));
    }

    py::dict code_fix_dict;
    for (py::handle fix : code_fixes) {
        code_fix_dict[fix.attr("object_id")] = fix.attr("code_fix");
    }
    py::object deps = ctx.attr("deps");
    py::object code_fix_regions = deps.attr("code_fix_regions");
    check_object_ids(code_fix_dict, code_fix_regions);

    py::object full_fixed_code = global("apply_multiline_code_fix")(
        "full_original_code"_a = deps.attr("original_code"), "code_fixes"_a = code_fix_dict,
        "code_fix_regions"_a = code_fix_regions);
    py::tuple verdict = global("verify_code")(full_fixed_code);
    py::object message_count = verdict[0];
    py::object errors = verdict[1];
    if (bridge::compare(message_count, py::int_(0), Py_GT) && bridge::truthy(errors)) {
        bridge::raise(global("ModelRetry"),
                      bridge::str(line("The code fix(es) led to errors in the code: {}.Please fix "
                                       "the Python syntax and try again.",
                                       errors)));
    }
    return output;
}

void construct(py::object self, py::object api_key, py::object model_name, py::object system_prompt,
               py::object max_query_retries, py::object temperature) {
    // The model reads the instructions in this order: what failed, on which data, in which code.
    build_agent(module_, self, api_key, model_name, system_prompt, max_query_retries, temperature,
                {"summarize_test_metadata", "summarize_dataset_metadata", "dataset_code_snippets"});
}

py::object query(py::object self, py::object prompt, py::object code_context) {
    return run_query(module_, self, prompt, code_context);
}

constexpr const char *kInitDoc =
    "Build the agent: the model from get_model (the vendor's default model when model_name is "
    "empty), the packaged system prompt when system_prompt is empty, max_query_retries output "
    "retries and the given temperature.";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code-fix agent: replacement code for the source regions behind "
                        "failed tests, checked before it is accepted.";
    module_ = m;
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "pydantic", {"BaseModel"});
    bridge::import_names(m, "pydantic_ai",
                         {"Agent", "AgentRunResult", "ModelRetry", "ModelSettings", "RunContext",
                          "UnexpectedModelBehavior", "format_as_xml"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.prompts", {"Prompt", "get_prompt"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.code_utils",
                         {"CodeFixRegion", "apply_multiline_code_fix", "verify_code"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    m.attr("MAX_AGENT_RETRIES") = py::int_(kMaxAgentRetries);

    bridge::make_dataclass(
        m, ClassDef("FullCodeContext")
               .doc("The dependencies of one code-fix run: the source, the regions to replace "
                    "(keyed by dataset object id), the failed tests' and the datasets' metadata "
                    "per dataset object id, and the scan result they come from.")
               .field("original_code", "str")
               .field("code_fix_regions", "Dict[int, CodeFixRegion]")
               .field("test_result_metadata", "Dict[int, Dict[str, Any]]")
               .field("dataset_metadata", "Dict[int, Dict[str, Any]]")
               .field("code_scan_results", "AbstractCodeScannerResult"));

    // No docstring: it would become the description of the fix schema that the model reads.
    ClassDef("SingleCodeFix")
        .bases("BaseModel")
        .field("object_id", "int")
        .field("code_fix", "str")
        .field("code_fix_description", "str")
        .build(m);

    ClassDef("CodeFixOutput")
        .bases("BaseModel")
        .doc(kCodeFixOutputDoc)
        .field("code_fixes", "List[SingleCodeFix]")
        .build(m);

    ClassDef("InvalidPythonCodeError")
        .bases("ValueError")
        .doc("The code-fix agent gave no valid Python code within its output retries.")
        .build(m);

    ClassDef("AbstractCodeFixAgent")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("A code-fix agent over one language model: subclasses supply the model (get_model) "
             "and its default name; query and query_async return the run result whose output is "
             "the validated CodeFixOutput.")
        .method(Function("__init__", "self, api_key: str, model_name: Optional[str] = None, "
                                     "system_prompt: Optional[str] = None, "
                                     "max_query_retries: int = MAX_AGENT_RETRIES, "
                                     "temperature: float = 0.0")
                    .doc(kInitDoc)
                    .impl(&construct))
        .method(Function("dataset_code_snippets", "self, ctx: RunContext[FullCodeContext]")
                    .returns("str")
                    .doc("The code regions to fix, one code_snippet element per dataset id.")
                    .impl(&dataset_code_snippets))
        .method(Function("summarize_test_metadata", "self, ctx: RunContext[FullCodeContext]")
                    .returns("str")
                    .doc("What each failed test found, one test_metadata element per dataset id.")
                    .impl(&summarize_test_metadata))
        .method(Function("summarize_dataset_metadata", "self, ctx: RunContext[FullCodeContext]")
                    .returns("str")
                    .doc("The size, origin and columns of each dataset, one metadata element per "
                         "dataset.")
                    .impl(&summarize_dataset_metadata))
        .staticmethod(Function("validate_output", "ctx: RunContext[FullCodeContext], "
                                                  "output: CodeFixOutput")
                          .returns("CodeFixOutput")
                          .doc("Accept the answer when every fix parses, names a region, and the "
                               "source with all fixes spliced in has no errors; otherwise send it "
                               "back to the model with the reason.")
                          .eager_coroutine()
                          .impl(&validate_output))
        .abstractmethod(hooks::get_model())
        .abstractmethod(hooks::get_default_model_name())
        .method(Function("query", "self, prompt: Prompt, code_context: FullCodeContext")
                    .returns("AgentRunResult[CodeFixOutput]")
                    .doc("Run one code-fix query and return the run result; InvalidPythonCodeError "
                         "when no valid code came within the output retries.")
                    .impl(&query))
        .method(Function("query_async", "self, prompt: Prompt, code_context: FullCodeContext")
                    .returns("AgentRunResult[CodeFixOutput]")
                    .doc("Run one code-fix query on the running event loop and return the run "
                         "result; InvalidPythonCodeError when no valid code came within the "
                         "output retries.")
                    .coroutine()
                    .catching(m.attr("UnexpectedModelBehavior"),
                              hooks::raise_invalid_code(m.attr("InvalidPythonCodeError")))
                    .impl([](py::object self, py::object prompt, py::object code_context) {
                        return self.attr("agent").attr("run")(prompt, "deps"_a = code_context);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.code_fix_base_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::code_fix_base_agent
