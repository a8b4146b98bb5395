// tamrix_helmsy.agent.documentation_base_agent: the documentation agent. Two sub-agents over one
// model write a technical and a business documentation of a source file; they differ only in the
// focus areas of their user prompt. Every request of either carries the source and a JSON digest
// of the scan (every captured model, and every data state that starts or ends the lineage) as
// instructions.
//
// Everything the agent library receives is a real Python function with its annotations, so the
// library can tell which take the run context.
#include <string>

#include "bridge/continuation.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/agent_hooks_internal.hpp"

namespace tamrix_helmsy::agent::documentation_base_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr int kMaxAgentRetries = 2;
const std::string kPromptIndent(8, ' ');
const std::string kMetadataIndent(12, ' ');

// pydantic publishes this text as the description of the output schema, so the model reads it.
constexpr const char *kBuilderOutputDoc =
    "Output model for individual documentation section builders.\n"
    "\n"
    "Used by sub-agents to return focused documentation for a specific\n"
    "aspect (technical or business) of the code.\n"
    "\n"
    "Attributes:\n"
    "    documentation: The generated documentation text for a specific section.";

constexpr const char *kSyncInLoop = "generate_documentation_sync cannot be called from an async "
                                    "context. Use 'await generate_documentation()' instead.";

struct Section {
    const char *operation;
    const char *sub_agent;
    std::initializer_list<const char *> focus;
};

const Section kTechnical{
    "technical_query_tool", "technical_agent", {"Data transformations", "Job schedules"}};
const Section kBusiness{
    "business_query_tool",
    "business_agent",
    {"High level summary of the pipeline.This should be few sentences summarizing what the code "
     "is aiming to do.Try to include the a few words on the inputs used and the outputs produced "
     "in business terms.",
     "Plain-English explanations of code functionality", "Business logic and rules"}};

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

py::object build_sub_agent(py::object self, py::object model, py::object prompt,
                           py::object max_query_retries) {
    py::object deps_type = global("DocumentationDeps");
    py::object output_type = global("DocumentationBuilderOutput");
    py::object agent = global("Agent")[py::make_tuple(deps_type, output_type)](
        model, "system_prompt"_a = prompt, "output_type"_a = output_type,
        "output_retries"_a = max_query_retries);
    agent.attr("instructions")(self.attr("add_code"));
    agent.attr("instructions")(self.attr("add_metadata"));
    return agent;
}

void construct(py::object self, py::object api_key, py::object model_name, py::object system_prompt,
               py::object max_query_retries, py::object temperature) {
    py::object name =
        bridge::truthy(model_name) ? model_name : self.attr("get_default_model_name")();
    py::object model = hooks::vendor_model(module_, self, api_key, name, temperature);
    py::object prompt = bridge::truthy(system_prompt)
                            ? system_prompt
                            : global("get_prompt")("documentation_system_prompt");
    self.attr("business_agent") = build_sub_agent(self, model, prompt, max_query_retries);
    self.attr("technical_agent") = build_sub_agent(self, model, prompt, max_query_retries);
}

py::object section_query(py::object, py::object agent, py::object focus_list, py::object deps) {
    py::list bullets;
    for (py::handle area : focus_list) {
        bullets.append(py::str("- ") + py::str(area));
    }
    py::object block = bridge::import_attr("textwrap", "indent")(
        py::str("\n").attr("join")(bullets), py::str("    "));
    const py::str indent(kPromptIndent);
    py::str prompt = py::str("\n") + indent + py::str("Focus on reviewing:\n") + indent +
                     py::str(block) + py::str("\n\n") + indent +
                     py::str("Generate documentation for the above focus areas.\n\n") + indent +
                     py::str("Remember to keep all comments on the areas stated above.\n") + indent;
    return bridge::then(
        agent.attr("run")(prompt, "deps"_a = deps),
        [](py::object done) -> py::object { return done.attr("result")().attr("output"); });
}

Function section_tool(const Section &section, const char *doc,
                      std::source_location where = std::source_location::current()) {
    return Function(section.operation, "self, deps: DocumentationDeps", where)
        .returns("DocumentationBuilderOutput")
        .doc(doc)
        .coroutine()
        .impl([&section](py::object self, py::object deps) {
            py::list focus;
            for (const char *area : section.focus) {
                focus.append(py::str(area));
            }
            return self.attr("_section_query_tool")("agent"_a = self.attr(section.sub_agent),
                                                    "deps"_a = deps, "focus_list"_a = focus);
        });
}

py::str add_code(py::object, py::object ctx) {
    return py::str("The user's code is \n ") + py::str(ctx.attr("deps").attr("code")) +
           py::str(".");
}

py::object add_metadata(py::object, py::object ctx) {
    py::object model_state = global("ModelState");
    py::object data_state = global("AbstractDataState");
    py::list records;
    for (py::handle state : ctx.attr("deps").attr("scan_results").attr("values")) {
        bool wanted = false;
        if (py::isinstance(state, model_state)) {
            wanted = true;
        } else if (py::isinstance(state, data_state)) {
            // Sources and end results of the lineage; the steps between them are left out.
            wanted =
                !bridge::truthy(state.attr("children")) || !bridge::truthy(state.attr("parent"));
        }
        if (wanted) {
            records.append(state.attr("metadata_json")());
        }
    }
    py::object text = bridge::import_attr("json", "dumps")(records, "indent"_a = 2);
    const py::str indent(kMetadataIndent);
    py::str block = py::str("\n") + indent + py::str("Metadata from code scan:\n") + indent +
                    py::str(text) + py::str("\n") + indent;
    return bridge::import_attr("textwrap", "dedent")(block);
}

py::object generate_documentation(py::object self, py::object deps) {
    py::object ensure_future = bridge::import_attr("asyncio", "ensure_future");
    py::object technical = ensure_future(self.attr("technical_query_tool")("deps"_a = deps));
    py::object business = ensure_future(self.attr("business_query_tool")("deps"_a = deps));
    py::object gathered =
        bridge::import_attr("asyncio", "gather")(technical, business, "return_exceptions"_a = true);
    return bridge::then(gathered, [](py::object done) -> py::object {
        py::list results = done.attr("result")();
        py::object extract = global("extract_text");
        return global("DocumentationOutput")("technical"_a = extract(results[0]),
                                             "business"_a = extract(results[1]));
    });
}

py::object generate_documentation_sync(py::object self, py::object deps) {
    if (!bridge::import_attr("asyncio", "_get_running_loop")().is_none()) {
        bridge::raise(py::handle(PyExc_RuntimeError), kSyncInLoop);
    }
    py::object loop = bridge::import_attr("asyncio", "new_event_loop")();
    try {
        py::object result =
            loop.attr("run_until_complete")(self.attr("generate_documentation")("deps"_a = deps));
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("close")();
        return result;
    } catch (py::error_already_set &) {
        loop.attr("close")();
        throw;
    }
}

// A failed section becomes its error text; a cancellation or an exit request is no failure of
// the section and goes on to the caller.
py::object extract_text(py::object res) {
    if (py::isinstance(res, py::handle(PyExc_Exception))) {
        return py::str("Error generating section: ") +
               py::str(py::type::handle_of(res).attr("__name__")) + py::str(": ") + py::str(res);
    }
    if (py::isinstance(res, py::handle(PyExc_BaseException))) {
        PyObject *trace = PyException_GetTraceback(res.ptr()); // a new reference, or null
        PyErr_Restore(py::type::handle_of(res).inc_ref().ptr(), res.inc_ref().ptr(), trace);
        throw py::error_already_set();
    }
    return res.attr("documentation");
}

constexpr const char *kInitDoc =
    "Build both sub-agents over one model from get_model (the vendor's default model when "
    "model_name is empty) at the given temperature, with the packaged documentation prompt when "
    "system_prompt is empty and max_query_retries output retries.";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "The documentation agent: technical and business documentation of a source file.";
    module_ = m;
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "typing", {"Optional", "List", "Union"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "pydantic", {"BaseModel"});
    bridge::import_names(m, "pydantic_ai", {"Agent", "ModelSettings", "RunContext"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.prompts", {"get_prompt"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner",
                         {"AbstractDataState", "ModelState"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    m.attr("MAX_AGENT_RETRIES") = py::int_(kMaxAgentRetries);

    ClassDef("DocumentationOutput")
        .bases("BaseModel")
        .doc("The documentation of a whole run: its technical and its business section.")
        .field("technical", "str")
        .field("business", "str")
        .build(m);
    ClassDef("DocumentationBuilderOutput")
        .bases("BaseModel")
        .doc(kBuilderOutputDoc)
        .field("documentation", "str")
        .build(m);
    bridge::make_dataclass(m, ClassDef("DocumentationDeps")
                                  .doc("The dependencies of one documentation run: the source "
                                       "code and the result of scanning it.")
                                  .field("code", "str")
                                  .field("scan_results", "AbstractCodeScannerResult"));

    bridge::def(m, Function("extract_text", "res: Union[DocumentationBuilderOutput, BaseException]")
                       .returns("str")
                       .doc("The documentation text of a section's result, or \"Error generating "
                            "section: \" with the error's type and message for a failed one.")
                       .impl(&extract_text));

    ClassDef("AbstractDocumentationAgent")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("A documentation agent over one language model: subclasses supply the model "
             "(get_model) and its default name; the section operations return one section, "
             "generate_documentation both.")
        .method(Function("__init__", "self, api_key: str, model_name: Optional[str] = None, "
                                     "system_prompt: Optional[str] = None, "
                                     "max_query_retries: int = MAX_AGENT_RETRIES, "
                                     "temperature: float = 0.0")
                    .returns("None")
                    .doc(kInitDoc)
                    .impl(&construct))
        .method(section_tool(kTechnical, "The technical documentation: data transformations and "
                                         "job schedules."))
        .method(section_tool(kBusiness, "The business documentation: a summary of the pipeline, "
                                        "plain-English explanations and the business rules."))
        .method(Function("add_code", "self, ctx: RunContext[DocumentationDeps]")
                    .returns("str")
                    .doc("The instruction that shows the model the user's code.")
                    .impl(&add_code))
        .method(Function("add_metadata", "self, ctx: RunContext[DocumentationDeps]")
                    .returns("str")
                    .doc("The instruction with the metadata of every captured model and every "
                         "data state that starts or ends the lineage, as JSON.")
                    .impl(&add_metadata))
        .abstractmethod(hooks::get_model())
        .abstractmethod(hooks::get_default_model_name())
        .method(Function("generate_documentation_sync", "self, deps: DocumentationDeps")
                    .returns("DocumentationOutput")
                    .doc("generate_documentation on a new event loop, for callers without a "
                         "running loop; RuntimeError inside one.")
                    .impl(&generate_documentation_sync))
        .method(Function("generate_documentation", "self, deps: DocumentationDeps")
                    .returns("DocumentationOutput")
                    .doc("Both sections at once; a failed section holds its error text.")
                    .coroutine()
                    .impl(&generate_documentation))
        .method(Function("_section_query_tool", "self, agent: Agent, focus_list: List[str], "
                                                "deps: DocumentationDeps")
                    .returns("DocumentationBuilderOutput")
                    .doc("Run a sub-agent on a prompt listing the focus areas; returns its "
                         "output.")
                    .coroutine()
                    .impl(&section_query))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.documentation_base_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::documentation_base_agent
