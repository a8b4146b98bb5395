// tamrix_helmsy.engine.anomaly_detection.data_firewall.data_firewall: the data firewall. It runs
// the column tests a YAML configuration names on one frame, hands each result to its
// interpreter, calls the configured analyses and returns everything in one flat dictionary; it
// also builds guardians that enforce recommendations on the frame.
//
// A configuration is outside input: the run calls only the seven analyses of the firewall, never
// another of its attributes (such as `__init__`), whatever the recommendation keys say.
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <string>

namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::data_firewall {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.data_firewall.data_firewall";
constexpr const char *kInterpreters =
    "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";
constexpr const char *kPrefix = "category_";

const char *const kAnalyses[] = {"analyze_numeric_range_recommendations",
                                 "analyze_numerical_outlier_recommendations",
                                 "analyze_correlation_results",
                                 "analyze_type_recommendations",
                                 "analyze_date_results",
                                 "consolidate_numerical_interpretations",
                                 "analyze_overall_recommendations"};
const char *const kRawResultAnalyses[] = {"analyze_correlation_results",
                                          "analyze_type_recommendations", "analyze_date_results"};

bool named(py::handle name, const char *const *begin, const char *const *end) {
    if (!py::isinstance<py::str>(name)) {
        return false;
    }
    const std::string text = name.cast<std::string>();
    for (auto it = begin; it != end; ++it) {
        if (text == *it) {
            return true;
        }
    }
    return false;
}

bool prefixed(py::handle label) { return bridge::truthy(label.attr("startswith")(kPrefix)); }

py::list numerical_features(py::object, py::object data) {
    py::object is_numeric = bridge::pandas().attr("api").attr("types").attr("is_numeric_dtype");
    py::list out;
    for (py::handle label : data.attr("columns")) {
        if (bridge::truthy(is_numeric(data[label])) && !prefixed(label)) {
            out.append(label);
        }
    }
    return out;
}

py::list categorical_features(py::object, py::object data) {
    py::object categorical = bridge::pandas().attr("CategoricalDtype");
    py::list out;
    for (py::handle label : data.attr("columns")) {
        if (py::isinstance(data[label].attr("dtype"), categorical) || prefixed(label)) {
            out.append(label);
        }
    }
    return out;
}

void construct(py::object self, py::object data, py::object target, py::object features,
               py::object config_path) {
    self.attr("data") = data;
    self.attr("target_variable") = target;
    self.attr("input_features") =
        bridge::truthy(features) ? features : data.attr("columns").attr("tolist")();
    self.attr("numerical_features") = self.attr("_identify_numerical_features")(data);
    self.attr("categorical_features") = self.attr("_identify_categorical_features")(data);
    self.attr("config_path") = config_path;
    self.attr("config_parser") = py::none();
}

py::dict run_all_from_config(py::object self) {
    py::dict summary;
    py::object path = self.attr("config_path");
    if (path.is_none()) {
        bridge::raise_value_error("No config path supplied to interpreter.");
    }
    py::object parser = bridge::import_attr(
        "tamrix_helmsy.engine.anomaly_detection.data_firewall.config_parser", "ConfigParser")(path);
    py::dict tests = parser.attr("initialize_tests")();
    py::dict interpreters = parser.attr("initialize_interpreters")(self.attr("data"));
    py::dict mapping = parser.attr("get_test_interpreter_mapping")();

    for (auto item : tests) {
        py::object result = item.second.attr("run_test")(self.attr("data"));
        py::object name = mapping.attr("get")(item.first);
        if (!bridge::truthy(name) || !interpreters.contains(name)) {
            bridge::raise_value_error("No interpreter found for test '" + bridge::str(item.first) +
                                      "' or interpreter '" + bridge::str(name) +
                                      "' is missing in configuration.");
        }
        py::object interpreter = interpreters[name];
        py::object value = interpreter.attr("interpret")(result);
        py::object interpretations = value;
        py::object pair_summary = py::none();
        if (py::isinstance<py::tuple>(value) && py::len(value) == 2) {
            interpretations = value[py::int_(0)];
            pair_summary = value[py::int_(1)];
        }
        interpreter.attr("results") = result;
        py::dict entry;
        entry["results"] = result;
        entry["interpretations"] = interpretations;
        entry["summary"] = pair_summary;
        summary[item.first] = entry;
    }

    py::object recommendations = parser.attr("config").attr("get")("recommendations", py::dict());
    for (py::handle key : recommendations) {
        py::object entry = recommendations[key];
        py::object listed = entry.attr("get")("interpreters", py::list());
        const auto all_end = std::end(kAnalyses);
        py::object method = named(key, std::begin(kAnalyses), all_end)
                                ? bridge::builtin("getattr")(self, key, py::none())
                                : py::none();
        if (method.is_none()) {
            bridge::raise_value_error("Recommendation function '" + bridge::str(key) +
                                      "' not found in DataFirewall class.");
        }
        py::list selected;
        for (py::handle name : py::reinterpret_borrow<py::iterable>(listed)) {
            if (interpreters.contains(name)) {
                selected.append(interpreters[name]);
            }
        }
        py::set missing = py::set(listed).attr("__sub__")(py::set(interpreters.attr("keys")()));
        if (py::len(missing) > 0) {
            bridge::raise_value_error("Interpreters " + bridge::str(missing) +
                                      " not found. Please check your configuration.");
        }
        if (named(key, std::begin(kRawResultAnalyses), std::end(kRawResultAnalyses))) {
            summary[key] = method(selected[py::int_(0)].attr("results"));
        } else {
            summary[key] = method(selected);
        }
    }
    return summary;
}

py::dict relevant_results(py::object, py::object results, py::object names) {
    py::dict out;
    for (auto item : py::dict(results)) {
        for (py::handle name : py::reinterpret_borrow<py::iterable>(names)) {
            if (bridge::truthy(item.first.attr("__contains__")(name))) {
                out[item.first] = item.second;
                break;
            }
        }
    }
    return out;
}

py::object create_data_guardian(py::object self, py::object guardian_class,
                                py::object recommendations) {
    py::object guardian = guardian_class(self.attr("data"));
    guardian.attr("apply_recommendations")(recommendations);
    return guardian;
}

bool accepted(py::handle interpreter) {
    for (const char *name : {"UnivariateThresholdInterpreter", "DateRangeInterpreter",
                             "MultivariateFeatureAnomalyInterpreter"}) {
        if (py::isinstance(interpreter, bridge::import_attr(kInterpreters, name))) {
            return bridge::truthy(bridge::builtin("hasattr")(interpreter, "results"));
        }
    }
    return false;
}

py::dict consolidate(py::object self, py::object interpreters) {
    py::dict merged;
    for (py::handle interpreter : py::reinterpret_borrow<py::iterable>(interpreters)) {
        if (!accepted(interpreter)) {
            continue;
        }
        for (py::handle pair : interpreter.attr("results").attr("items")()) {
            py::object feature = pair[py::int_(0)];
            py::object details = pair[py::int_(1)];
            if (!merged.contains(feature)) {
                merged[feature] = details.attr("copy")();
                continue;
            }
            py::object existing = merged[feature];
            existing[py::str("outlier_count")] = existing[py::str("outlier_count")].attr("__add__")(
                details.attr("get")("outlier_count", 0));
        }
    }
    py::list numerical = self.attr("numerical_features");
    py::dict out;
    for (auto item : merged) {
        if (bridge::truthy(numerical.attr("__contains__")(item.first))) {
            out[item.first] = item.second;
        }
    }
    return out;
}

std::string plain(py::handle value) { return bridge::str(bridge::builtin("format")(value, "")); }

// The column's own extreme on one side, or nothing when the column has no such value.
py::object column_extreme(py::handle data, py::handle feature, const char *which) {
    py::object columns = data.attr("columns");
    if (!bridge::truthy(columns.attr("__contains__")(feature))) {
        return py::none();
    }
    py::object value = data[feature].attr(which)();
    if (bridge::truthy(bridge::pandas().attr("isna")(value))) {
        return py::none();
    }
    return bridge::truthy(bridge::builtin("hasattr")(value, "item")) ? value.attr("item")() : value;
}

py::dict outlier_recommendations(py::object self, py::object argument) {
    py::dict recommendations;
    const bool given_summary = py::isinstance<py::dict>(argument);
    py::object summary = argument;
    if (!given_summary) {
        py::object listed = argument;
        if (!py::isinstance<py::list>(argument)) {
            py::list wrapped;
            wrapped.append(argument);
            listed = wrapped;
        }
        summary = self.attr("consolidate_numerical_interpretations")(listed);
    }
    py::object min_of = bridge::builtin("min");
    py::object max_of = bridge::builtin("max");
    py::object data = self.attr("data");
    for (py::handle pair : summary.attr("items")()) {
        py::object feature = pair[py::int_(0)];
        py::object values = pair[py::int_(1)].attr("get")("outlier_values", py::list());
        if (!bridge::truthy(values)) {
            recommendations[feature] =
                "For feature '" + plain(feature) + "': No outliers detected.";
            continue;
        }
        py::object low = min_of(values);
        py::object high = max_of(values);
        if (!given_summary) {
            // The thresholds bound the ordinary values too: with outliers on one side only, the
            // far side of the column is its own extreme, not the nearest outlier.
            py::object lowest = column_extreme(data, feature, "min");
            py::object highest = column_extreme(data, feature, "max");
            if (!lowest.is_none()) {
                low = min_of(low, lowest);
            }
            if (!highest.is_none()) {
                high = max_of(high, highest);
            }
        }
        recommendations[feature] = "For feature '" + plain(feature) +
                                   "': Minimum threshold for outliers: " + plain(low) +
                                   ", Maximum threshold for outliers: " + plain(high) + ".";
    }
    return recommendations;
}

[[noreturn]] void not_yet(const char *name) {
    bridge::raise(PyExc_NotImplementedError,
                  std::string(name) + " is not available yet in this version of tamrix_helmsy.");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data firewall: configured column tests, interpretations and analyses";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    m.attr("pd") = bridge::pandas();
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.data_firewall.config_parser",
                         {"ConfigParser"});
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.data_firewall.data_guardian",
                         {"BaseDataGuardian"});

    ClassDef def("DataFirewall");
    def.doc("Runs the column tests of a YAML configuration on one frame, interprets their results "
            "and makes the configured recommendations")
        .method(Function("__init__", "self, data: pd.DataFrame, target_variable: Optional[str] = "
                                     "None, input_features: Optional[List[str]] = None, "
                                     "config_path: Optional[str] = None")
                    .doc("A firewall over `data` (kept as given) with its numerical and "
                         "categorical features sorted out once")
                    .impl(&construct))
        .method(Function("_identify_numerical_features", "self, data: pd.DataFrame")
                    .returns("List[str]")
                    .doc("The numeric columns of `data` whose label lacks the 'category_' prefix")
                    .impl(&numerical_features))
        .method(Function("_identify_categorical_features", "self, data: pd.DataFrame")
                    .returns("List[str]")
                    .doc("The columns of `data` of categorical dtype or with the 'category_' "
                         "prefix")
                    .impl(&categorical_features))
        .method(Function("run_all_from_config", "self")
                    .returns("Dict[str, Any]")
                    .doc("Run every configured test on `data`, interpret each result and call "
                         "the configured analyses; one flat dictionary of all results")
                    .impl(&run_all_from_config))
        .method(Function("_get_relevant_results",
                         "self, results_summary: Dict[str, Any], interpreter_names: List[str]")
                    .returns("Dict[str, Any]")
                    .doc("The entries of `results_summary` whose key contains one of "
                         "`interpreter_names`")
                    .impl(&relevant_results));
    for (const auto &[name, argument] :
         {std::pair{"analyze_numeric_range_recommendations", "numeric_range_interpreters"},
          std::pair{"analyze_correlation_results", "correlation_interpreters"},
          std::pair{"analyze_type_recommendations", "type_dominance_interpreters"},
          std::pair{"analyze_date_results", "date_range_interpreters"},
          std::pair{"analyze_overall_recommendations", "interpreters"}}) {
        const char *method = name;
        def.method(Function(name, std::string("self, ") + argument)
                       .returns("dict")
                       .doc("Not available yet in this version")
                       .impl([method](py::object, py::object) -> py::object { not_yet(method); }));
    }
    def.method(
           Function("analyze_numerical_outlier_recommendations", "self, outlier_interpreters: Any")
               .returns("dict")
               .doc("One text per numerical feature stating its minimum and maximum "
                    "threshold for outliers, or that none were detected")
               .impl(&outlier_recommendations))
        .method(Function("consolidate_numerical_interpretations", "self, interpreters: List[Any]")
                    .returns("dict")
                    .doc("The outliers of the threshold, date-range and feature-anomaly "
                         "interpreters merged per numerical feature, counts added up")
                    .impl(&consolidate))
        .method(Function("create_data_guardian",
                         "self, guardian_class: type, recommendations: Dict[str, Any]")
                    .returns("BaseDataGuardian")
                    .doc("A `guardian_class` over `data` that has applied `recommendations`")
                    .impl(&create_data_guardian))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::data_firewall
