// tamrix_helmsy.engine.anomaly_detection.data_firewall.data_guardian: guardians that enforce
// recommendations on a frame. `ThresholdGuardian` reads a lower and an upper bound out of each
// feature's recommendation text and reports every column that crosses one.
//
// The firewall's own outlier texts name the feature before the thresholds and write the
// thresholds in the host's plain float form, so a feature name holding digits or a threshold with
// an exponent (1e-05, 1e+16) would mislead a plain scan for numbers. Those texts are recognised
// whole and read by their labels; every other text goes through the general cue-word reading.
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <string>

namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::data_guardian {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.data_firewall.data_guardian";
constexpr const char *kNumber = R"([+-]?(?:\d*\.\d+|\d+))";
constexpr const char *kFloat = R"([+-]?(?:inf|(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?))";

py::object re_attr(const char *name) { return bridge::import_attr("re", name); }

py::object full_match(const std::string &pattern, py::handle text) {
    return re_attr("fullmatch")(pattern, text, re_attr("DOTALL"));
}

py::object to_float(py::handle text) { return bridge::builtin("float")(text); }

py::dict parse_thresholds(py::object, py::object recommendation) {
    py::dict thresholds;
    // The firewall's own texts, read by their labels.
    const std::string stated = std::string("For feature '.*': Minimum threshold for outliers: (") +
                               kFloat + "), Maximum threshold for outliers: (" + kFloat + ")\\.";
    if (py::isinstance<py::str>(recommendation)) {
        py::object match = full_match(stated, recommendation);
        if (!match.is_none()) {
            thresholds["min"] = to_float(match.attr("group")(1));
            thresholds["max"] = to_float(match.attr("group")(2));
            return thresholds;
        }
        if (!full_match("For feature '.*': No outliers detected\\.", recommendation).is_none()) {
            return thresholds;
        }
    }
    py::list numbers = re_attr("findall")(kNumber, recommendation);
    if (py::len(numbers) == 0) {
        return thresholds;
    }
    const std::string lower = bridge::str(recommendation.attr("lower")());
    const std::string text = bridge::str(recommendation);
    if (lower.find("below") != std::string::npos) {
        thresholds["min"] = to_float(numbers[0]);
    }
    if (lower.find("above") != std::string::npos) {
        thresholds["max"] = to_float(numbers[0]);
    }
    const bool two = py::len(numbers) >= 2;
    if (two && lower.find("between") != std::string::npos) {
        thresholds["min"] = to_float(numbers[0]);
        thresholds["max"] = to_float(numbers[1]);
    }
    if (two && text.find("Minimum threshold") != std::string::npos &&
        text.find("Maximum threshold") != std::string::npos) {
        thresholds["min"] = to_float(numbers[0]);
        thresholds["max"] = to_float(numbers[1]);
    }
    return thresholds;
}

bool any_of(py::object flags) { return bridge::truthy(flags.attr("any")()); }

void apply_recommendations(py::object self, py::object recommendations) {
    py::object data = self.attr("data");
    py::object columns = data.attr("columns");
    std::string lines;
    for (py::handle feature : recommendations) {
        if (!bridge::truthy(columns.attr("__contains__")(feature))) {
            continue;
        }
        py::dict bounds = self.attr("_parse_thresholds")(recommendations[feature]);
        py::object column = data[feature];
        auto add = [&](const std::string &line) { lines += (lines.empty() ? "" : "\n") + line; };
        if (bounds.contains("min") &&
            any_of(column.attr("__lt__")(bounds["min"]).attr("fillna")(false))) {
            add("Feature '" + bridge::str(feature) +
                "' has values below the minimum threshold of " + bridge::str(bounds["min"]) + ".");
        }
        if (bounds.contains("max") &&
            any_of(column.attr("__gt__")(bounds["max"]).attr("fillna")(false))) {
            add("Feature '" + bridge::str(feature) +
                "' has values above the maximum threshold of " + bridge::str(bounds["max"]) + ".");
        }
    }
    if (!lines.empty()) {
        bridge::raise(bridge::import_attr(kModule, "DataValidationError"),
                      "Data validation failed:\n" + lines);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Guardians that enforce recommendations on a frame";
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Any", "Dict"});
    m.attr("pd") = bridge::pandas();
    m.attr("re") = bridge::import_module("re");

    ClassDef("BaseDataGuardian")
        .bases("ABC")
        .doc("The contract of a guardian: enforce recommendations on `data`")
        .method(Function("__init__", "self, data: pd.DataFrame")
                    .doc("A guardian of `data`, kept as given")
                    .impl([](py::object self, py::object data) { self.attr("data") = data; }))
        .abstractmethod(Function("apply_recommendations", "self, recommendations: Dict[str, Any]")
                            .returns("None")
                            .doc("Enforce `recommendations` on `data`, raising DataValidationError "
                                 "when the data violates them")
                            .impl([](py::object, py::object) {}))
        .build(m);

    ClassDef("DataValidationError")
        .bases("Exception")
        .doc("The data crossed thresholds that a guardian enforces; the message lists each one.")
        .build(m);

    ClassDef("ThresholdGuardian")
        .bases("BaseDataGuardian")
        .doc("Enforces the lower and upper bounds stated in each feature's recommendation text")
        .method(Function("apply_recommendations", "self, recommendations: Dict[str, Any]")
                    .returns("None")
                    .doc("Test every column named in `recommendations` against the bounds of its "
                         "text; raise one DataValidationError listing every crossed bound")
                    .impl(&apply_recommendations))
        .method(Function("_parse_thresholds", "self, recommendation: Any")
                    .returns("Dict[str, float]")
                    .doc("The bounds a recommendation text states: {\"min\", \"max\"}, either, or "
                         "neither")
                    .impl(&parse_thresholds))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::data_guardian
