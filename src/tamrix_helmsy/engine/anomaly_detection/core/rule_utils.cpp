// tamrix_helmsy.engine.anomaly_detection.core.rule_utils: a mined rule written as one condition
// in pandas' query language, "not (antecedent) or (consequent)", which the data-pattern test
// negates to find the rows that break the rule. Column names stand between backticks.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <string>

namespace tamrix_helmsy::engine::anomaly_detection::core::rule_utils {

namespace py = pybind11;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.anomaly_detection.core.rule_utils";

// A value's default text form, as an f-string writes {value}.
std::string text(py::handle value) { return bridge::str(bridge::builtin("format")(value, "")); }

std::string json(py::handle value) {
    return bridge::str(bridge::import_attr("json", "dumps")(value));
}

std::string feature_text(py::object feature) {
    const std::string name = "`" + text(feature.attr("name")) + "`";
    if (!bridge::compare(feature.attr("dtype"), py::str("cat"), Py_EQ)) {
        return text(feature.attr("min_val")) + " <= " + name +
               " <= " + text(feature.attr("max_val"));
    }
    py::object categories = feature.attr("categories");
    if (py::len(categories) > 1) {
        return name + " in " + json(categories);
    }
    py::object value = categories[py::int_(0)];
    // A text category is a JSON string, as in the list form: a quote inside it must not end
    // the literal and change what the condition says.
    return name + " == " + (py::isinstance<py::str>(value) ? json(value) : text(value));
}

std::string side_text(py::handle features) {
    std::string out;
    bool first = true;
    for (py::handle feature : py::reinterpret_borrow<py::iterable>(features)) {
        if (!first) {
            out += " and ";
        }
        first = false;
        out += "(" + feature_text(py::reinterpret_borrow<py::object>(feature)) + ")";
    }
    return out;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Mined rules written as conditions in pandas' query language";

    bridge::def(m, Function("feature_to_logical_str", "afeature")
                       .returns("str")
                       .doc("The condition of one rule item: a range `lo <= `name` <= hi`, "
                            "`name` == value, or `name` in a JSON list of categories")
                       .impl([](py::object feature) { return feature_text(feature); }));
    bridge::def(m, Function("rule_to_logical_expression", "arule")
                       .returns("str")
                       .doc("The rule as \"not (antecedent) or (consequent)\", every item in its "
                            "own parentheses")
                       .impl([](py::object rule) {
                           return "not (" + side_text(rule.attr("antecedent")) + ") or (" +
                                  side_text(rule.attr("consequent")) + ")";
                       }));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core::rule_utils
