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
#include <vector>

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

// --- range, correlation, type, date and overall recommendations

// The interpreters of an analysis argument: a list as it stands, anything else as a list of one.
py::list as_list(py::object argument) {
    if (py::isinstance<py::list>(argument)) {
        return py::reinterpret_borrow<py::list>(argument);
    }
    py::list one;
    one.append(argument);
    return one;
}

py::object results_of(py::handle interpreter) {
    if (!bridge::truthy(bridge::builtin("hasattr")(interpreter, "results"))) {
        bridge::raise(PyExc_AttributeError,
                      "The provided interpreter '" +
                          bridge::str(py::type::of(interpreter).attr("__name__")) +
                          "' does not have a 'results' attribute.");
    }
    return interpreter.attr("results");
}

// The test results of an analysis argument: a dictionary itself, or the interpreters' results,
// the last one's (`merge` false) or all of them merged in list order.
py::object read_results(py::object argument, bool merge) {
    if (py::isinstance<py::dict>(argument)) {
        return argument;
    }
    py::list interpreters = as_list(argument);
    py::object results = py::dict();
    for (py::handle interpreter : interpreters) {
        py::object found = results_of(interpreter);
        if (merge) {
            results.attr("update")(found);
        } else {
            results = found;
        }
    }
    return results;
}

py::list correlation_texts(py::object, py::object argument) {
    py::list texts;
    py::object results = read_results(argument, false);
    for (py::handle pair :
         py::reinterpret_borrow<py::iterable>(results.attr("get")("correlations", py::list()))) {
        std::vector<py::object> columns = bridge::unpack(pair[py::str("columns")], 2);
        py::object value = pair[py::str("correlation_value")];
        if (!bridge::truthy(pair.attr("get")("warning", false))) {
            continue;
        }
        const std::string a = bridge::str(columns[0]);
        const std::string b = bridge::str(columns[1]);
        texts.append("Warning: High correlation detected between '" + a + "' and '" + b +
                     "' (Correlation: " + bridge::str(bridge::builtin("format")(value, ".3f")) +
                     "). Consider removing one of these features (" + a + " or " + b +
                     ") from the input features to avoid redundancy.");
    }
    return texts;
}

py::dict type_texts(py::object, py::object argument) {
    py::dict texts;
    py::object results = read_results(argument, true);
    for (py::handle pair : results.attr("items")()) {
        py::object feature = pair[py::int_(0)];
        py::object info = pair[py::int_(1)];
        py::object mixed = info.attr("get")("is_mixed_type", false);
        py::object dominant = info.attr("get")("dominant_type", py::none());
        py::object kinds = info.attr("get")("unique_types", py::list());
        py::object share = info.attr("get")("dominant_type_percentage", 0);
        const std::string name = bridge::str(feature);
        std::string text;
        if (bridge::truthy(mixed)) {
            if (bridge::compare(share, py::int_(70), Py_GT)) {
                text = "Feature '" + name + "' has a dominant type '" + bridge::str(dominant) +
                       "' appearing in " + bridge::str(bridge::builtin("format")(share, ".2f")) +
                       "% of the data. Consider adding a type conformity test to ensure all "
                       "values in '" +
                       name + "' match the '" + bridge::str(dominant) + "' type.";
            } else {
                text = "Feature '" + name + "' has mixed types: " + bridge::str(kinds) +
                       ". The data types are fairly balanced, consider treating '" + name +
                       "' as a categorical variable.";
            }
        } else {
            text = "Feature '" + name + "' has consistent type '" + bridge::str(dominant) +
                   "'. No type-related issues detected.";
        }
        texts[feature] = text;
    }
    return texts;
}

py::list date_texts(py::object, py::object argument) {
    py::list texts;
    py::object results = read_results(argument, true);
    for (py::handle pair : results.attr("items")()) {
        py::object column = pair[py::int_(0)];
        py::object result = pair[py::int_(1)];
        py::object count = result.attr("get")("outlier_count", 0);
        if (!bridge::compare(count, py::int_(0), Py_GT)) {
            continue;
        }
        py::object lower = result[py::str("lower_bound")];
        py::object upper = result[py::str("upper_bound")];
        texts.append("Warning: " + bridge::str(count) + " outliers detected in '" +
                     bridge::str(column) + "'. Dates should be between " +
                     bridge::str(lower.attr("date")()) + " and " +
                     bridge::str(upper.attr("date")()) + ".");
    }
    return texts;
}

py::list numeric_range_texts(py::object, py::object argument) {
    py::list texts;
    for (py::handle interpreter : as_list(argument)) {
        py::object value = interpreter.attr("interpret")(interpreter.attr("results"));
        std::vector<py::object> parts = bridge::unpack(value, 2);
        for (py::handle decision : py::reinterpret_borrow<py::iterable>(parts[0])) {
            texts.append(decision[py::int_(1)]);
        }
    }
    return texts;
}

py::object first_of(py::handle interpreters, const char *cls) {
    py::object type = bridge::import_attr(kInterpreters, cls);
    for (py::handle interpreter : py::reinterpret_borrow<py::iterable>(interpreters)) {
        if (py::isinstance(interpreter, type)) {
            return py::reinterpret_borrow<py::object>(interpreter);
        }
    }
    return py::object();
}

py::object results_or_empty(py::handle interpreters, const char *cls) {
    py::object found = first_of(interpreters, cls);
    return found ? py::object(found.attr("results")) : py::object(py::dict());
}

py::list overall_texts(py::object self, py::object interpreters) {
    py::object numerical = self.attr("analyze_numerical_outlier_recommendations")(interpreters);
    py::object correlation = self.attr("analyze_correlation_results")(
        results_or_empty(interpreters, "CorrelationInterpreter"));
    py::object types = self.attr("analyze_type_recommendations")(
        results_or_empty(interpreters, "TypeDominanceInterpreter"));
    py::object dates =
        self.attr("analyze_date_results")(results_or_empty(interpreters, "DateRangeInterpreter"));
    py::object ranges = py::list();
    py::object numeric_range = first_of(interpreters, "NumericRangeInterpreter");
    if (numeric_range) {
        ranges = self.attr("analyze_numeric_range_recommendations")(numeric_range);
    }
    py::list all;
    for (py::handle text : numerical.attr("values")()) {
        all.append(text);
    }
    all.attr("extend")(correlation);
    for (py::handle text : types.attr("values")()) {
        all.append(text);
    }
    all.attr("extend")(dates);
    all.attr("extend")(ranges);
    return all;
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
    def.method(Function("analyze_numeric_range_recommendations",
                        "self, numeric_range_interpreters: Any")
                   .returns("List[str]")
                   .doc("The texts of every decision of the numeric-range interpreters, "
                        "interpreting their results again")
                   .impl(&numeric_range_texts))
        .method(Function("analyze_correlation_results", "self, correlation_interpreters: Any")
                    .returns("List[str]")
                    .doc("A warning for each pair of features the correlation test flagged")
                    .impl(&correlation_texts))
        .method(Function("analyze_type_recommendations", "self, type_dominance_interpreters: Any")
                    .returns("dict")
                    .doc("One text per feature about the data types of its values")
                    .impl(&type_texts))
        .method(Function("analyze_date_results", "self, date_range_interpreters: Any")
                    .returns("List[str]")
                    .doc("A warning for each date feature with values outside its expected range")
                    .impl(&date_texts))
        .method(Function("analyze_overall_recommendations", "self, interpreters: List[Any]")
                    .returns("List[str]")
                    .doc("The outlier, correlation, type, date and numeric-range texts of "
                         "`interpreters`, in that order, in one list")
                    .impl(&overall_texts));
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
