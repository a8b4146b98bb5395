// What the abstract code agents share: the two hooks a vendor subclass implements, and the
// translation of the agent library's "outputs still invalid after the retries" into the
// agents' own error.
#pragma once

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

// The model of a vendor agent: one call of the subclass's `get_model` with the key, the given
// model name (the vendor's default when it is none or empty) and settings holding only the
// temperature.
inline py::object vendor_model(py::object self, py::object api_key, py::object model_name,
                               py::object temperature) {
    using namespace pybind11::literals;
    py::object name =
        bridge::truthy(model_name) ? model_name : self.attr("get_default_model_name")();
    py::object settings =
        bridge::import_attr("pydantic_ai", "ModelSettings")("temperature"_a = temperature);
    return self.attr("get_model")("api_key"_a = api_key, "model_name"_a = name,
                                  "settings"_a = settings);
}

// A handler for `Function::catching` that raises `invalid_code_error` (InvalidPythonCodeError)
// with the library's error as its cause.
inline py::object raise_invalid_code(py::object invalid_code_error) {
    return bridge::native([invalid_code_error](py::object error) -> py::object {
        bridge::raise_from(invalid_code_error, kInvalidCode, error);
    });
}

} // namespace tamrix_helmsy::agent::hooks
