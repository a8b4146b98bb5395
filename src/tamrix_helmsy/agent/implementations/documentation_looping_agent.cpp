// tamrix_helmsy.agent.implementations.documentation_looping_agent: documentation of the user's
// code by Google models in two stages. A section agent writes notes on the technical and the
// business side from the code and the metadata of the scan's key states (every model, every
// source and every end result of the lineage); a final agent writes the documentation from the
// code and those notes, optionally revised by the user's feedback on an earlier run.
//
// The Google key is kept only to build the section agents: it is held as a secret value, so the
// agent's attributes, their text forms and messages never show it.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/llm_switch_internal.hpp"

namespace tamrix_helmsy::agent::implementations::documentation_looping_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

const std::string kIndent(8, ' ');
const std::string kItemIndent(12, ' ');

constexpr const char *kSectionPrompt =
    "\n"
    "You are a meticulous data science assistant. Your task is to provide detailed documentaion "
    "notes for the users code for the sub-section detailed below.\n"
    "\n"
    "Please make bullet points for your notes.\n"
    "\n"
    "Be as concise as possible while still being thorough.\n"
    "\n"
    "Make sure to only focus on the section requested below, other sections will be handled "
    "separately.\n"
    "\n"
    "Make no assumptions about external context, focus only on the code and metadata provided.\n"
    "\n"
    "Please focus on the following section:\n";

constexpr const char *kFinalPrompt =
    "\n"
    "You are a meticulous data science assistant. Your task is to provide documentaion for the "
    "users code using the notes generated previously.\n"
    "\n"
    "The code has already been picked apart in great detail with notes written, it is attached "
    "only for context.\n"
    "\n"
    "Please write documentation with the following sections:\n"
    "    - Technical Layer: Explanations of data transformations, table scrtuctures, code "
    "dependencies, job schedules, and model details.\n"
    "    - Business Layer: A 'plain-business English' explanations of what the code does, its "
    "inputs, and its output formats. Please leave a space in the report for the user to add the "
    "name of the data owner and key stakeholders.\n"
    "\n"
    "- Use a professional, friendly, and concise tone.\n"
    "- Return the content for each heading in markdown format in a bullet point list.\n"
    "- Provide only the requested documentation, avoid adding any extra information.\n"
    "- Remember to focus on the code provided and avoid making assumptions about external "
    "context.\n"
    "\n"
    "- Code will be provided for context, but please stick to the feedback already generated.\n"
    "- Feedback has been provided for the Technical, Busienss, and Governance Layers.\n";

struct Section {
    const char *name;
    const char *operation;
    const char *progress;
    const char *line;
    std::vector<const char *> focus;
};

const Section kSections[] = {
    {"Technical",
     "_run_technical_query",
     "Running Technical Query",
     "Documentation Section: Technical Layer",
     {"- Data transformations", "- Table structures", "- Code dependencies", "- Job schedules",
      "- Model details"}},
    {"Businesss",
     "_run_business_query",
     "Running Business Query",
     "Documentation Section: Business Layer",
     {"- Plain-English explanations of code functionality",
      "- Input and output formats (in business terms)",
      "- Business logic and rules (including key steps in processing)"}},
    {"Governance",
     "_run_governance_query",
     "Running Governance Query",
     "Documentation Section: Governance Layer",
     {"- Potentially sensitive data (e.g. personal data)", "- Compliance considerations",
      "- Data retention policies"}},
};

// The sections the loop writes notes for, in order ("Governance" is not among them).
const char *const kLoopSections[] = {"Technical", "Businesss"};

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

void display(const py::str &text) { global("display")(text); }

void build(py::object self, py::object api_key, py::object model_name, py::object system_prompt,
           py::object max_query_retries, const char *output_type) {
    py::object provider = global("GoogleProvider")("api_key"_a = api_key);
    py::object settings = global("ModelSettings")("temperature"_a = 0.0);
    py::object model =
        global("GoogleModel")(model_name, "provider"_a = provider, "settings"_a = settings);
    py::object prompt = (py::isinstance<py::str>(system_prompt) && bridge::truthy(system_prompt))
                            ? system_prompt
                            : self.attr("_system_prompt");
    self.attr("agent") =
        global("Agent")(model, "system_prompt"_a = prompt, "output_type"_a = global(output_type));
    self.attr("max_query_retries") = max_query_retries;
}

std::string section_prompt(const Section &section, py::handle code, py::handle sr) {
    std::string text = "\n" + kIndent + section.line + "\n\n" + kIndent + "Focus on reviewing:\n";
    for (const char *item : section.focus) {
        text += kItemIndent + item + "\n";
    }
    text += "\n" + kIndent + "Code:\n" + kIndent + bridge::str(code) + "\n\n" + kIndent +
            "Metadata from key nodes in code scan:\n" + kIndent + bridge::str(sr) + "\n\n" +
            kIndent +
            "Remember to keep all comments on the topic stated above, multiple other sections "
            "are being written so there is no need to comment on anything else.\n" +
            kIndent;
    return text;
}

Function section_query(const Section &section) {
    return Function(section.operation, "self, code: str, sr: list")
        .returns("AgentRunResult[DocumentationBuilderOutput]")
        .doc(std::string("Write the notes of the section \"") + section.name +
             "\" from the code and the key nodes' metadata; returns the run result.")
        .impl([&section](py::object self, py::object code, py::object sr) {
            display(py::str(section.progress));
            return self.attr("agent").attr("run_sync")(py::str(section_prompt(section, code, sr)));
        });
}

py::object choose_query(py::object self, py::object code, py::object sr, py::object section) {
    for (const Section &candidate : kSections) {
        if (bridge::compare(section, py::str(candidate.name), Py_EQ)) {
            return self.attr(candidate.operation)(code, sr);
        }
    }
    display(py::str("Error: Section - {} Not Found").format(section));
    return py::none();
}

py::list terminal_nodes(py::object, py::object scan_results) {
    py::object model_state = global("ModelState");
    py::object data_state = global("AbstractDataState");
    py::list out;
    for (py::handle state : scan_results.attr("values")) {
        if (py::isinstance(state, model_state)) {
            out.append(state.attr("metadata_json"));
        } else if (py::isinstance(state, data_state)) {
            if (!bridge::truthy(state.attr("children")) || !bridge::truthy(state.attr("parent"))) {
                out.append(state.attr("metadata_json"));
            }
        } else {
            display(py::str("Error: Unknown Type - ") + py::str(py::type::of(state)));
        }
    }
    return out;
}

py::dict looping_query(py::object self, py::object code, py::object scan_results) {
    py::dict notes;
    py::object sr = self.attr("_get_terminal_nodes")(scan_results);
    for (const char *section : kLoopSections) {
        py::object result = self.attr("_choose_query")(code, sr, section);
        notes[section] = result.attr("output").attr("documentation");
    }
    return notes;
}

std::string final_prompt(py::handle code, py::handle results) {
    return "\n" + kIndent + "The full code for context:\n" + kIndent + bridge::str(code) + "\n\n" +
           kIndent + "All of the restuts for each heading in dictionary format:\n" + kIndent +
           bridge::str(results) + "\n" + kIndent;
}

py::object final_query(py::object self, py::object code, py::object results) {
    return self.attr("agent").attr("run_sync")(py::str(final_prompt(code, results)));
}

py::object final_feedback_query(py::object self, py::object code, py::object results,
                                py::object feedback) {
    std::string text =
        final_prompt(code, results) + "\n\n\n" + kIndent +
        "The user has previosuly run this workflow and said they weren't happy with the output. "
        "They provided the following feedback on the documentation generated last time:\n" +
        kIndent + bridge::str(feedback) + "\n\n" + kIndent +
        "Please update the documentation based on this feedback.\n" + kIndent;
    return self.attr("agent").attr("run_sync")(py::str(text));
}

// A new section agent for one call, from the final agent's key alone.
py::dict section_notes(py::object self, py::object code, py::object scan_results) {
    py::object builder =
        global("_DocumentaionBuilderGoogleAgent")("api_key"_a = self.attr("api_key"));
    return builder.attr("looping_query")(code, scan_results);
}

py::object get_instance(py::object cls) {
    if (!llm_enabled()) {
        return py::none();
    }
    if (cls.attr("_instance").is_none()) {
        py::object key = bridge::import_attr("os", "environ").attr("get")("GOOGLE_API_KEY");
        if (!key.is_none() && bridge::truthy(key)) {
            cls.attr("_instance") = global("DocumentationLoopingAgent")("api_key"_a = key);
        }
    }
    return cls.attr("_instance");
}

constexpr const char *kInitParams = "self, api_key: str, agent: str = 'gemini-2.5-pro', "
                                    "system_prompt: Optional[str] = None, "
                                    "max_query_retries: int = 1";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The Google documentation agent that writes section notes first and the "
                        "documentation from them.";
    module_ = m;
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "IPython.display", {"display"});
    bridge::import_names(m, "pydantic", {"BaseModel", "SecretStr"});
    bridge::import_names(m, "pydantic_ai", {"Agent", "AgentRunResult", "ModelSettings"});
    bridge::import_names(m, "pydantic_ai.models.google", {"GoogleModel"});
    bridge::import_names(m, "pydantic_ai.providers.google", {"GoogleProvider"});
    bridge::import_names(m, "tamrix_helmsy.agent.base_agent_h", {"BaseAgent"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner",
                         {"AbstractDataState", "ModelState"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});

    ClassDef("DocumentationOutput")
        .bases("BaseModel")
        .doc("The documentation: its technical and its business layer.")
        .field("technical", "str")
        .field("business", "str")
        .build(m);
    ClassDef("DocumentationBuilderOutput")
        .bases("BaseModel")
        .doc("The notes on one documentation section.")
        .field("documentation", "str")
        .build(m);

    ClassDef("PydanticAIAgentProvider")
        .doc("The process's documentation agent: none while language models are switched off "
             "(TAMRIX_LLM_ENABLED), otherwise built once from GOOGLE_API_KEY.")
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls")
                         .returns("Optional[BaseAgent]")
                         .doc("The cached documentation agent, built on first need; None while "
                              "language models are off or GOOGLE_API_KEY is not set.")
                         .impl(&get_instance))
        .build(m);

    ClassDef("_DocumentaionBuilderGoogleAgent")
        .bases("BaseAgent")
        .doc("The section agent: notes on one documentation section at a time.")
        .attr("_system_prompt", py::str(kSectionPrompt))
        .method(Function("__init__", kInitParams)
                    .returns("None")
                    .doc("Build the Google model and the notes agent.")
                    .impl([](py::object self, py::object api_key, py::object agent,
                             py::object system_prompt, py::object retries) {
                        build(self, api_key, agent, system_prompt, retries,
                              "DocumentationBuilderOutput");
                    }))
        .method(section_query(kSections[1]))
        .method(section_query(kSections[0]))
        .method(section_query(kSections[2]))
        .method(Function("_choose_query", "self, code: str, sr: list, section: str")
                    .returns("Optional[AgentRunResult[DocumentationBuilderOutput]]")
                    .doc("Run the named section's query; None for an unknown section.")
                    .impl(&choose_query))
        .method(Function("_get_terminal_nodes", "self, scan_results: AbstractCodeScannerResult")
                    .returns("list")
                    .doc("The metadata of every model state and of every data state without "
                         "parent or without children.")
                    .impl(&terminal_nodes))
        .method(Function("looping_query", "self, code: str, "
                                          "scan_results: AbstractCodeScannerResult")
                    .returns("dict")
                    .doc("The notes of the \"Technical\" and \"Businesss\" sections.")
                    .impl(&looping_query))
        .build(m);

    ClassDef("DocumentationLoopingAgent")
        .bases("BaseAgent")
        .doc("The final documentation agent over Google models: query and feedback_query return "
             "the documentation run and the section notes it was written from.")
        .attr("_system_prompt", py::str(kFinalPrompt))
        .property(Function("api_key", "self")
                      .returns("str")
                      .doc("The Google key the section agents are built with.")
                      .impl([](py::object self) {
                          return self.attr("_api_key").attr("get_secret_value")();
                      }))
        .method(Function("__init__", kInitParams)
                    .returns("None")
                    .doc("Keep the key and build the Google model and the documentation agent.")
                    .impl([](py::object self, py::object api_key, py::object agent,
                             py::object system_prompt, py::object retries) {
                        self.attr("_api_key") = global("SecretStr")(api_key);
                        build(self, api_key, agent, system_prompt, retries, "DocumentationOutput");
                    }))
        .method(Function("_final_query", "self, code: str, results_dict: dict")
                    .returns("AgentRunResult[DocumentationOutput]")
                    .doc("Write the documentation from the code and the section notes.")
                    .impl(&final_query))
        .method(Function("_final_feedback_query",
                         "self, code: str, results_dict: dict, feedback_details: str")
                    .returns("AgentRunResult[DocumentationOutput]")
                    .doc("Write the documentation from the code, the notes and the user's "
                         "feedback.")
                    .impl(&final_feedback_query))
        .method(Function("query", "self, code: str, scan_results: AbstractCodeScannerResult")
                    .returns("Tuple[AgentRunResult[DocumentationOutput], dict]")
                    .doc("The documentation run and the section notes it was written from.")
                    .impl([](py::object self, py::object code, py::object scan_results) {
                        py::dict notes = section_notes(self, code, scan_results);
                        return py::make_tuple(self.attr("_final_query")(code, notes), notes);
                    }))
        .method(Function("feedback_query", "self, code: str, "
                                           "scan_results: AbstractCodeScannerResult, "
                                           "feedback_details: str")
                    .returns("Tuple[AgentRunResult[DocumentationOutput], dict]")
                    .doc("As query, with the user's feedback on an earlier run in the final "
                         "request.")
                    .impl([](py::object self, py::object code, py::object scan_results,
                             py::object feedback) {
                        py::dict notes = section_notes(self, code, scan_results);
                        return py::make_tuple(
                            self.attr("_final_feedback_query")(code, notes, feedback), notes);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.documentation_looping_agent", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::agent::implementations::documentation_looping_agent
