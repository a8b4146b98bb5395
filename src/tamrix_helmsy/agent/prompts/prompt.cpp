// tamrix_helmsy.agent.prompts.prompt: the abstract prompt, a string whose constructor builds its
// own text. An instance is the prompt text itself, so it goes to an agent library, a log or a
// comparison exactly as the plain text would.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::prompts::prompt {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kPromptDoc =
    "A prompt text that builds itself: constructing a subclass calls its static _create_prompt "
    "with the constructor's arguments, and the instance is the returned text.";

constexpr const char *kCreatePromptDoc =
    "Make the prompt text from the constructor's arguments; every subclass supplies it as a "
    "static method.";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The abstract prompt text.";
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});

    auto prompt_cls = std::make_shared<py::object>();
    *prompt_cls =
        ClassDef("Prompt")
            .bases("str, ABC")
            .doc(kPromptDoc)
            .method(Function("__new__", "cls, *args, **kwargs")
                        .impl([prompt_cls](py::object cls, py::tuple args, py::dict kwargs) {
                            py::object text =
                                bridge::call(cls.attr("_create_prompt"), args, kwargs);
                            // The string constructor of the next base, so a subclass that mixes in
                            // another string type still gets its say.
                            return bridge::super_attr(*prompt_cls, cls, "__new__")(cls, text);
                        }))
            .decorated(Function("_create_prompt", "*args, **kwargs")
                           .returns("str")
                           .doc(kCreatePromptDoc)
                           .impl([](py::tuple, py::dict) { return py::none(); }),
                       {m.attr("abstractmethod"), bridge::builtin("staticmethod")})
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.prompts.prompt",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::prompts::prompt
