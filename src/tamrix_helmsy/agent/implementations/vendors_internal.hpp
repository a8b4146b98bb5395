// What the vendor agents of every agent family share: the three vendors with their pydantic-ai
// adapters, the order in which the key variables choose one, the vendor classes built over a
// family's abstract agent, and the providers' look-up of the process's agent.
//
// A vendor's adapter (and its client library) is imported only when an agent of that vendor is
// built, so a process that uses one vendor never loads the others.
#pragma once

#include <source_location>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/llm_switch_internal.hpp"

namespace tamrix_helmsy::agent::implementations::vendors {

namespace py = pybind11;
using namespace pybind11::literals;

struct Vendor {
    const char *label;
    const char *model_module;
    const char *model_class;
    const char *provider_module;
    const char *provider_class;
    const char *default_model;
    const char *provider_name;
};

inline constexpr Vendor kOpenAI{"OpenAI",          "pydantic_ai.models.openai",
                                "OpenAIChatModel", "pydantic_ai.providers.openai",
                                "OpenAIProvider",  "gpt-4o",
                                "openai"};
inline constexpr Vendor kGoogle{"Google",         "pydantic_ai.models.google",
                                "GoogleModel",    "pydantic_ai.providers.google",
                                "GoogleProvider", "gemini-2.5-pro",
                                "google"};
inline constexpr Vendor kAnthropic{"Anthropic",         "pydantic_ai.models.anthropic",
                                   "AnthropicModel",    "pydantic_ai.providers.anthropic",
                                   "AnthropicProvider", "claude-sonnet-4-5",
                                   "anthropic"};

// One family's vendor classes: their names and the abstract agent they derive from.
struct Family {
    const char *base;
    const char *kind; // "code-fix", "reconciliation": how the class docstrings name the agent
    const char *openai_class;
    const char *google_class;
    const char *anthropic_class;
    // Whether the vendor classes name their provider (`get_provider_name`); the documentation
    // family's do not.
    bool names_provider = true;

    const char *class_of(const Vendor &vendor) const {
        if (&vendor == &kOpenAI) {
            return openai_class;
        }
        return &vendor == &kGoogle ? google_class : anthropic_class;
    }
};

// The key variables in the order they are tried, with the vendor each one selects.
struct KeyChoice {
    const char *variable;
    const Vendor *vendor;
};
inline constexpr KeyChoice kKeyOrder[] = {{"AGENT_API_KEY", &kGoogle},
                                          {"GOOGLE_API_KEY", &kGoogle},
                                          {"OPENAI_API_KEY", &kOpenAI},
                                          {"ANTHROPIC_API_KEY", &kAnthropic}};

inline py::object build_vendor_agent(bridge::Module &m, const Family &family,
                                     const Vendor &vendor) {
    using bridge::Function;
    const std::string label = vendor.label;
    bridge::ClassDef vendor_class(family.class_of(vendor));
    vendor_class.bases(family.base)
        .doc("The " + std::string(family.kind) + " agent over " + label + " models (default \"" +
             vendor.default_model + "\"), through pydantic-ai's " + vendor.model_class + ".")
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
                    .impl([&vendor](py::object) { return py::str(vendor.default_model); }));
    if (family.names_provider) {
        vendor_class.method(
            Function("get_provider_name", "self")
                .returns("str")
                .doc("The provider's name; upper-cased with \"_API_KEY\" added it names the "
                     "variable of its key.")
                .impl([&vendor](py::object) { return py::str(vendor.provider_name); }));
    }
    return vendor_class.build(m);
}

inline void build_vendor_agents(bridge::Module &m, const Family &family) {
    for (const Vendor *vendor : {&kOpenAI, &kGoogle, &kAnthropic}) {
        build_vendor_agent(m, family, *vendor);
    }
}

// The provider's agent: none while language models are off; otherwise the one cached in the
// provider class `cls`, or a new one of `module`'s vendor class for the first key set.
inline py::object provider_instance(py::object cls, py::handle module, const Family &family) {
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
        cls.attr("_instance") = module.attr(family.class_of(*choice.vendor))("api_key"_a = key);
        break;
    }
    return cls.attr("_instance");
}

// A provider class `name` of the process's agent of `family`, whose vendor classes live in
// `module`: `_instance`, `get_instance` (as `provider_instance`) and `reset`. `agent` names the
// agent in the docstrings, `agent_type` is the annotation of what `get_instance` returns.
inline py::object build_provider(bridge::Module &m, const char *name, const std::string &agent,
                                 const std::string &agent_type, py::handle module,
                                 const Family &family,
                                 std::source_location where = std::source_location::current()) {
    using bridge::Function;
    return bridge::ClassDef(name)
        .doc("The process's " + agent +
             ": none while language models are switched off (TAMRIX_LLM_ENABLED), otherwise "
             "built once from the first key set among AGENT_API_KEY, GOOGLE_API_KEY, "
             "OPENAI_API_KEY and ANTHROPIC_API_KEY and kept until reset.")
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls", where)
                         .returns("Optional[" + agent_type + "]")
                         .doc("The cached " + agent +
                              ", built on first need; None while language models are off or no "
                              "key is set.")
                         .impl([module, &family](py::object cls) {
                             return provider_instance(cls, module, family);
                         }))
        .classmethod(Function("reset", "cls", where)
                         .returns("None")
                         .doc("Drop the cached " + agent +
                              ", so the next get_instance builds one from the environment of "
                              "that moment.")
                         .impl([](py::object cls) { cls.attr("_instance") = py::none(); }))
        .build(m);
}

} // namespace tamrix_helmsy::agent::implementations::vendors
