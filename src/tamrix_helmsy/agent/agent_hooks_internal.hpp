// What the abstract code agents share: the two hooks a vendor subclass implements, and the
// translation of the agent library's "outputs still invalid after the retries" into the
// agents' own error.
#pragma once

#include <initializer_list>
#include <source_location>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::hooks {

namespace py = pybind11;

inline constexpr const char *kInvalidCode =
    "Agent failed to produce valid Python code after multiple attempts.";

inline bridge::Function get_model(std::source_location where = std::source_location::current()) {
    return bridge::Function("get_model",
                            "self, api_key: str, model_name: str, "
                            "settings: ModelSettings",
                            where)
        .returns("Model")
        .doc("The vendor's model named model_name, authenticated with api_key and carrying "
             "settings.")
        .impl([](py::object, py::object, py::object, py::object) {});
}

inline bridge::Function
get_default_model_name(std::source_location where = std::source_location::current()) {
    return bridge::Function("get_default_model_name", "self", where)
        .returns("str")
        .doc("The vendor's default model name.")
        .impl([](py::object) {});
}

// The vendor's model from the subclass's `get_model` hook, named `model_name` and carrying the
// given temperature in its settings (the agent library's ModelSettings, read from `module`).
inline py::object vendor_model(py::handle module, py::object self, py::object api_key,
                               py::object model_name, py::object temperature) {
    using namespace pybind11::literals;
    py::object settings = module.attr("ModelSettings")("temperature"_a = temperature);
    return self.attr("get_model")("api_key"_a = api_key, "model_name"_a = model_name,
                                  "settings"_a = settings);
}

// The agent library's Agent over `model`, with `deps_type` and `output_type` named from
// `module`, set as `self.agent`: `output_retries` retries, the agent's named methods as its
// instructions in order, and its `validate_output` as the output validator.
inline void attach_agent(py::handle module, py::object self, py::object model,
                         py::object system_prompt, py::object output_retries,
                         const char *deps_type_name, const char *output_type_name,
                         std::initializer_list<const char *> instructions) {
    using namespace pybind11::literals;
    py::object deps_type = module.attr(deps_type_name);
    py::object output_type = module.attr(output_type_name);
    py::object agent_cls = module.attr("Agent")[py::make_tuple(deps_type, output_type)];
    py::object agent =
        agent_cls(model, "system_prompt"_a = system_prompt, "output_type"_a = output_type,
                  "output_retries"_a = output_retries, "deps_type"_a = deps_type);
    self.attr("agent") = agent;
    for (const char *instruction : instructions) {
        agent.attr("instructions")(self.attr(instruction));
    }
    agent.attr("output_validator")(self.attr("validate_output"));
}

// A handler for `Function::catching` that raises `invalid_code_error` (InvalidPythonCodeError)
// with the library's error as its cause.
inline py::object raise_invalid_code(py::object invalid_code_error) {
    return bridge::native([invalid_code_error](py::object error) -> py::object {
        bridge::raise_from(invalid_code_error, kInvalidCode, error);
    });
}

} // namespace tamrix_helmsy::agent::hooks
