// tamrix_helmsy.agent.prompts.prompt_store: the system prompts of the agents, read by name from
// the packaged file system_prompt.yml. The file is read anew at every call, so an edited file
// takes effect at the next agent that is built.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::prompts::prompt_store {

namespace py = pybind11;
using bridge::Function;

namespace {

constexpr const char *kDataPackage = "tamrix_helmsy.data.agent";
constexpr const char *kPromptFile = "system_prompt.yml";

py::object get_prompt(py::object prompt_name) {
    py::object value;
    try {
        py::object folder = bridge::import_attr("importlib.resources", "files")(kDataPackage);
        py::object text = folder.attr("joinpath")(kPromptFile).attr("read_text")();
        py::object prompts = bridge::import_attr("yaml", "safe_load")(text);
        value = prompts.attr("get")(prompt_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        bridge::raise_during(PyExc_Exception, "Unable to open config", e.value());
    }
    if (value.is_none()) {
        bridge::raise(PyExc_Exception,
                      "Prompt '" + bridge::str(prompt_name) + "' not found in config");
    }
    return value;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The packaged system prompts of the agents.";
    bridge::def(m, Function("get_prompt", "prompt_name: str")
                       .returns("str")
                       .doc("The system prompt stored under `prompt_name` in the packaged "
                            "system_prompt.yml, read from the file at every call.")
                       .impl(&get_prompt));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.prompts.prompt_store",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::prompts::prompt_store
