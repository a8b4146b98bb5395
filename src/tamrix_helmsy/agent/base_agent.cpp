// tamrix_helmsy.agent.base_agent: the single-region code-fix agent. One query asks the model for
// one replacement of one region of the source, from the metadata of one failed test and one
// dataset, and accepts it only when it parses and the source with the region replaced passes
// the static check. A concrete agent supplies the model, its default name and the provider name.
//
// As in the multi-region agent, the library receives real Python functions with annotations (the
// validator a coroutine function), so it passes the run context and awaits the validator.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/code_fix_base_agent_internal.hpp"

namespace tamrix_helmsy::agent::base_agent {

namespace py = pybind11;
namespace shared = code_fix_base_agent;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// pydantic publishes this text as the description of the output schema, so the model reads it.
constexpr const char *kCodeFixOutputDoc =
    "A data class representing the output of a code fix operation.\n"
    "\n"
    "This class inherits from Pydantic's BaseModel to provide data validation and\n"
    "serialization.\n"
    "\n"
    "Attributes:\n"
    "    fixed_code: The corrected version of the code after applying fixes\n"
    "    fix_description: A description explaining what fixes were applied to the code";

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

py::str lines(const py::list &story) { return py::str("\n").attr("join")(story); }

py::str summarize_test_metadata(py::object, py::object ctx) {
    py::object entry = ctx.attr("deps").attr("test_result_metadata");
    return lines(shared::test_story(entry.attr("get")("dataset_object_id"), entry, false));
}

py::str summarize_dataset_metadata(py::object, py::object ctx) {
    return lines(shared::dataset_story(ctx.attr("deps").attr("dataset_metadata")));
}

py::object validate_output(py::object ctx, py::object output) {
    py::object fixed_code = output.attr("fixed_code");
    shared::check_fix_syntax(fixed_code, global("ModelRetry"));
    py::object deps = ctx.attr("deps");
    py::object full_fixed_code = global("apply_code_fix")(
        deps.attr("original_code"), fixed_code, deps.attr("start_line"), deps.attr("start_column"),
        deps.attr("end_line"), deps.attr("end_column"));
    py::tuple verdict = global("verify_code")(full_fixed_code);
    if (bridge::compare(verdict[0], py::int_(0), Py_GT) && bridge::truthy(verdict[1])) {
        bridge::raise(global("ModelRetry"),
                      bridge::str(py::str("The code fix led to errors in the code: {}.Please fix "
                                          "the Python syntax and try again.")
                                      .format(verdict[1])));
    }
    return output;
}

void construct(py::object self, py::object api_key, py::object model_name, py::object system_prompt,
               py::object max_query_retries, py::object temperature) {
    shared::build_agent(module_, self, api_key, model_name, system_prompt, max_query_retries,
                        temperature, {"summarize_test_metadata", "summarize_dataset_metadata"});
}

py::object query(py::object self, py::object prompt, py::object code_context) {
    return shared::run_query(module_, self, prompt, code_context);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "A module for implementing code fix agents that use AI models to fix Python code.";
    module_ = m;
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "typing", {"Any", "Dict", "Optional"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "pydantic", {"BaseModel"});
    bridge::import_names(m, "pydantic_ai",
                         {"Agent", "AgentRunResult", "ModelRetry", "ModelSettings", "RunContext",
                          "UnexpectedModelBehavior"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.prompts", {"Prompt", "get_prompt"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils", {"apply_code_fix", "verify_code"});

    bridge::make_dataclass(
        m, ClassDef("FullCodeContext")
               .doc("The dependencies of one single-region code-fix run: the source, the region "
                    "to replace (lines from 1, columns from 0), the failed test's and the "
                    "dataset's metadata.")
               .field("original_code", "str")
               .field("start_line", "int")
               .field("start_column", "int")
               .field("end_line", "int")
               .field("end_column", "int")
               .field("test_result_metadata", "Dict[str, Any]")
               .field("dataset_metadata", "Dict[str, Any]"));

    ClassDef("CodeFixOutput")
        .bases("BaseModel")
        .doc(kCodeFixOutputDoc)
        .field("fixed_code", "str")
        .field("fix_description", "str")
        .build(m);

    ClassDef("InvalidPythonCodeError")
        .bases("ValueError")
        .doc("Exception raised when the Agent is unable to generate valid Python code.")
        .build(m);

    ClassDef("AbstractCodeFixAgent")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("Abstract Base class for code fix agents.")
        .method(Function("__init__", "self, api_key: str, model_name: Optional[str] = None, "
                                     "system_prompt: Optional[str] = None, "
                                     "max_query_retries: int = 2, temperature: float = 0.0")
                    .doc("Build the agent: the model from get_model (the default model when "
                         "model_name is empty), the packaged system prompt when system_prompt is "
                         "empty, max_query_retries output retries and the given temperature.")
                    .impl(&construct))
        .method(Function("summarize_test_metadata", "self, ctx: RunContext[FullCodeContext]")
                    .returns("str")
                    .doc("What the failed test found, in English.")
                    .impl(&summarize_test_metadata))
        .method(Function("summarize_dataset_metadata", "self, ctx: RunContext[FullCodeContext]")
                    .returns("str")
                    .doc("The size, origin and columns of the dataset, in English.")
                    .impl(&summarize_dataset_metadata))
        .staticmethod(Function("validate_output", "ctx: RunContext[FullCodeContext], "
                                                  "output: CodeFixOutput")
                          .returns("CodeFixOutput")
                          .doc("Accept the answer when the fix parses and the source with the "
                               "region replaced has no errors; otherwise send it back to the "
                               "model with the reason.")
                          .eager_coroutine()
                          .impl(&validate_output))
        .abstractmethod(Function("get_model", "self, api_key: str, model_name: str, "
                                              "settings: ModelSettings")
                            .returns("Model")
                            .doc("The vendor's model named model_name, authenticated with api_key "
                                 "and carrying settings.")
                            .impl([](py::object, py::object, py::object, py::object) {}))
        .abstractmethod(Function("get_default_model_name", "self")
                            .returns("str")
                            .doc("The vendor's default model name.")
                            .impl([](py::object) {}))
        .abstractmethod(Function("get_provider_name", "self")
                            .returns("str")
                            .doc("The provider's name, one lower-case word such as \"openai\".")
                            .impl([](py::object) {}))
        .method(Function("query", "self, prompt: Prompt, code_context: FullCodeContext")
                    .returns("AgentRunResult[CodeFixOutput]")
                    .doc("Run one code-fix query and return the run result; InvalidPythonCodeError "
                         "when no valid code came within the output retries.")
                    .impl(&query))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.base_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::base_agent
