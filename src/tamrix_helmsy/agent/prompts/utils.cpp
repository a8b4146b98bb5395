// tamrix_helmsy.agent.prompts.utils: prompt templates held in a packaged YAML file. A loader reads
// its file once, checks the two mapping levels (agent key, then template type) and renders any
// template with the caller's variables under an autoescaping Jinja2 environment.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::prompts::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDataPackage = "tamrix_helmsy.data.agent";

void validate_structure(py::object, py::object data) {
    if (!py::isinstance<py::dict>(data)) {
        bridge::raise_type_error("YAML root must be a dictionary");
    }
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        if (!py::isinstance<py::dict>(item.second)) {
            bridge::raise_type_error("Agent '" + bridge::str(py::str(item.first)) +
                                     "' must be a dictionary");
        }
    }
}

void construct(py::object self, py::object filename) {
    py::object resource = bridge::import_attr("importlib.resources", "files")(kDataPackage)
                              .attr("joinpath")(filename);
    py::object stream = resource.attr("open")("r");
    py::object data;
    try {
        data = bridge::import_attr("yaml", "safe_load")(stream);
        self.attr("env") = bridge::import_attr("jinja2", "Environment")("autoescape"_a = true);
        self.attr("_validate_structure")(data);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    self.attr("prompts") = data;
}

py::object render(py::object self, py::object agent_key, py::object template_type,
                  py::dict variables) {
    py::object templates = self.attr("prompts").attr("get")(agent_key);
    if (!bridge::truthy(templates)) {
        bridge::raise_value_error("Agent key '" + bridge::str(py::str(agent_key)) + "' not found.");
    }
    py::object source = templates.attr("get")(template_type);
    if (!bridge::truthy(source)) {
        bridge::raise_value_error("Template type '" + bridge::str(py::str(template_type)) +
                                  "' not found for agent '" + bridge::str(py::str(agent_key)) +
                                  "'.");
    }
    py::object compiled = self.attr("env").attr("from_string")(py::str(source));
    return bridge::call(compiled.attr("render"), py::tuple(), variables);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Utilities for loading and rendering prompt templates from YAML files.";
    bridge::import_names(m, "typing", {"Any", "Dict"});
    bridge::import_names(m, "typing_extensions", {"TypedDict"});
    bridge::import_names(m, "jinja2", {"Environment"});

    ClassDef("AgentPrompts")
        .bases("TypedDict")
        .doc("The templates of one agent: the system prompt and the user prompt.")
        .field("system", "str")
        .field("user", "str")
        .build(m);
    m.attr("PromptStorage") = bridge::eval_in(m, "Dict[str, AgentPrompts]");

    ClassDef("PromptLoader")
        .doc("Jinja2 prompt templates of the agents, read once from a YAML file of the packaged "
             "agent data (agent key, then template type, then template text).")
        .method(Function("__init__", "self, filename: str")
                    .returns("None")
                    .doc("Load and check the template file `filename` of the packaged agent "
                         "data.")
                    .impl(&construct))
        .method(Function("render", "self, agent_key: str, template_type: str, **kwargs")
                    .returns("str")
                    .doc("The template `template_type` of agent `agent_key`, rendered with the "
                         "keyword arguments as its variables (values HTML-escaped).")
                    .impl(&render))
        .method(Function("_validate_structure", "self, data: Any")
                    .returns("None")
                    .doc("Refuse a document whose root, or one of whose agents, is not a "
                         "mapping.")
                    .impl(&validate_structure))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.prompts.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::prompts::utils
