// tamrix_helmsy.agent.implementations.pydantic_agent: the code-fix agent bound to OpenAI, Google
// and Anthropic models, and the provider that picks the vendor from the keys in the environment
// and keeps one agent for the whole process.
//
// A vendor's adapter (and its client library) is imported only when an agent of that vendor is
// built, so a process that uses one vendor never loads the others.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/llm_switch_internal.hpp"

namespace tamrix_helmsy::agent::implementations::pydantic_agent {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

struct Vendor {
    const char *class_name;
    const char *label;
    const char *model_module;
    const char *model_class;
    const char *provider_module;
    const char *provider_class;
    const char *default_model;
    const char *provider_name;
};

constexpr Vendor kOpenAI{"PydanticOpenAICodeFixAgent",
                         "OpenAI",
                         "pydantic_ai.models.openai",
                         "OpenAIChatModel",
                         "pydantic_ai.providers.openai",
                         "OpenAIProvider",
                         "gpt-4o",
                         "openai"};
constexpr Vendor kGoogle{"PydanticGoogleCodeFixAgent",
                         "Google",
                         "pydantic_ai.models.google",
                         "GoogleModel",
                         "pydantic_ai.providers.google",
                         "GoogleProvider",
                         "gemini-2.5-pro",
                         "google"};
constexpr Vendor kAnthropic{"PydanticAnthropicCodeFixAgent",
                            "Anthropic",
                            "pydantic_ai.models.anthropic",
                            "AnthropicModel",
                            "pydantic_ai.providers.anthropic",
                            "AnthropicProvider",
                            "claude-sonnet-4-5",
                            "anthropic"};

// The key variables in the order they are tried, with the vendor each one selects.
struct KeyChoice {
    const char *variable;
    const Vendor *vendor;
};
constexpr KeyChoice kKeyOrder[] = {{"AGENT_API_KEY", &kGoogle},
                                   {"GOOGLE_API_KEY", &kGoogle},
                                   {"OPENAI_API_KEY", &kOpenAI},
                                   {"ANTHROPIC_API_KEY", &kAnthropic}};

// This module, where the vendor classes live.
py::handle module_;

py::object build_vendor_agent(bridge::Module &m, const Vendor &vendor) {
    const std::string label = vendor.label;
    return ClassDef(vendor.class_name)
        .bases("AbstractCodeFixAgent")
        .doc("The code-fix agent over " + label + " models (default \"" + vendor.default_model +
             "\"), through pydantic-ai's " + vendor.model_class + ".")
        .method(Function("get_model", "self, api_key: str, model_name: str, "
                                      "settings: ModelSettings")
                    .returns("Model")
                    .doc("The " + label +
                         " model named model_name, authenticated with api_key "
                         "and carrying settings.")
                    .impl([&vendor](py::object, py::object api_key, py::object model_name,
                                    py::object settings) {
                        py::object provider = bridge::import_attr(
                            vendor.provider_module, vendor.provider_class)("api_key"_a = api_key);
                        return bridge::import_attr(vendor.model_module, vendor.model_class)(
                            "model_name"_a = model_name, "provider"_a = provider,
                            "settings"_a = settings);
                    }))
        .method(Function("get_default_model_name", "self")
                    .returns("str")
                    .doc("The default " + label + " model name.")
                    .impl([&vendor](py::object) { return py::str(vendor.default_model); }))
        .method(Function("get_provider_name", "self")
                    .returns("str")
                    .doc("The provider's name; upper-cased with \"_API_KEY\" added it names the "
                         "variable of its key.")
                    .impl([&vendor](py::object) { return py::str(vendor.provider_name); }))
        .build(m);
}

py::object get_instance(py::object cls) {
    if (!llm_enabled()) {
        return py::none();
    }
    py::object cached = cls.attr("_instance");
    if (!cached.is_none()) {
        return cached;
    }
    py::object environ = bridge::import_attr("os", "environ");
    for (const KeyChoice &choice : kKeyOrder) {
        py::object key = environ.attr("get")(choice.variable);
        if (key.is_none() || !bridge::truthy(key)) {
            continue;
        }
        cls.attr("_instance") = module_.attr(choice.vendor->class_name)("api_key"_a = key);
        break;
    }
    return cls.attr("_instance");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Vendor code-fix agents and the provider of the process's code-fix agent.";
    module_ = m;
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "pydantic_ai", {"ModelSettings"});
    bridge::import_names(m, "pydantic_ai.models", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.agent.code_fix_base_agent", {"AbstractCodeFixAgent"});

    build_vendor_agent(m, kOpenAI);
    build_vendor_agent(m, kGoogle);
    build_vendor_agent(m, kAnthropic);

    ClassDef("PydanticCodeFixAgentProvider")
        .doc("The process's code-fix agent: none while language models are switched off "
             "(TAMRIX_LLM_ENABLED), otherwise built once from the first key set among "
             "AGENT_API_KEY, GOOGLE_API_KEY, OPENAI_API_KEY and ANTHROPIC_API_KEY and kept until "
             "reset.")
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls")
                         .returns("Optional[AbstractCodeFixAgent]")
                         .doc("The cached code-fix agent, built on first need; None while language "
                              "models are off or no key is set.")
                         .impl(&get_instance))
        .classmethod(Function("reset", "cls")
                         .returns("None")
                         .doc("Drop the cached agent, so the next get_instance builds one from "
                              "the environment of that moment.")
                         .impl([](py::object cls) { cls.attr("_instance") = py::none(); }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.implementations.pydantic_agent",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::implementations::pydantic_agent
