// tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters: the interpreters that turn
// the results of the column tests into findings (pairs of a flag and a text), summaries per
// column and, for three of them, expectation tests in Great Expectations' vocabulary, built as
// ten-key envelopes that validate into `EntityTest`.
//
// The interpreters derive from this module's own concrete `BaseInterpreter`, which is not the
// abstract interface of the anomaly-detection core. The data firewall looks interpreter class
// names up in this module. Texts, keys and their order are what the firewall and the users'
// tools read.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/anomaly_detection/records_internal.hpp"

#include <algorithm>
#include <string>

namespace tamrix_helmsy::engine::anomaly_detection::interpreters::interpreters {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";

bool equals(py::handle a, const char *text) { return bridge::compare(a, py::str(text), Py_EQ); }

// `format(value, spec)`, as an f-string writes {value:spec}.
std::string formatted(py::handle value, const char *spec) {
    return bridge::str(bridge::builtin("format")(value, spec));
}

// result.get(key, default)
py::object get(py::handle result, const char *key, py::object fallback) {
    return result.attr("get")(key, fallback);
}

py::object pair(bool flag, const std::string &text) {
    return py::make_tuple(py::bool_(flag), py::str(text));
}

// Stores the results of the call; the three expectation interpreters also start a new list of
// expectations, so a list returned earlier keeps its contents.
void begin(py::handle self, py::handle results, bool expectations) {
    self.attr("results") = results;
    if (expectations) {
        self.attr("expectations") = py::list();
    }
}

// The ten-key envelope of an expectation test, keys in the envelope's order; the not-null
// expectation writes its description after the two counts.
py::dict envelope(py::handle self, const char *name, py::dict parameters,
                  const std::string &description, py::list feature_type,
                  bool description_after_counts = false, const char *type = "tamrix_v1",
                  const char *category = "GREAT_EXPECTATIONS") {
    py::dict out;
    out["name"] = name;
    out["type"] = type;
    out["parameters"] = parameters;
    if (!description_after_counts) {
        out["description"] = description;
    }
    out["number_of_datasets_required"] = 1;
    out["number_of_models_required"] = 0;
    if (description_after_counts) {
        out["description"] = description;
    }
    out["feature_type"] = feature_type;
    out["category"] =
        bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "Category").attr(category);
    out["version"] = self.attr("version");
    out["active"] = true;
    return out;
}

py::list feature_kinds(std::initializer_list<const char *> kinds) {
    py::list out;
    for (const char *kind : kinds) {
        out.append(kind);
    }
    return out;
}

// The constructor of the three expectation interpreters: the frame's row count, the version and
// an empty list of expectations; the base constructor does not run, so they keep no frame.
void expectation_interpreter_init(py::object self, py::object data, py::object version) {
    self.attr("total_data_points") = data.attr("shape")[py::int_(0)];
    self.attr("version") = version;
    self.attr("expectations") = py::list();
}

py::object finish(py::handle self, py::handle return_expectations_only, py::list interpretations,
                  py::dict summary) {
    if (bridge::truthy(return_expectations_only)) {
        return self.attr("expectations");
    }
    return py::make_tuple(interpretations, summary);
}

// --- UnivariateThresholdInterpreter

py::object range_expectation(py::object self, py::object column, py::object result,
                             py::object mostly) {
    py::object test_name = get(result, "test", py::str("Univariate Test"));
    py::object lower = get(result, "lower_bound", py::none());
    py::object upper = get(result, "upper_bound", py::none());
    if (lower.is_none() && upper.is_none()) {
        return py::none();
    }
    py::dict parameters = keyed({{"column", column},
                                 {"min_value", lower},
                                 {"max_value", upper},
                                 {"mostly", mostly},
                                 {"strict_min", py::bool_(false)},
                                 {"strict_max", py::bool_(false)}});
    return envelope(self, "expect_column_values_to_be_between", parameters,
                    "Expect column '" + bridge::str(column) + "' values to be between " +
                        bridge::str(lower) + " and " + bridge::str(upper) + " based on " +
                        bridge::str(test_name) + ".",
                    feature_kinds({"numerical"}));
}

py::object univariate_interpret(py::object self, py::object results,
                                py::object min_outlier_percentage, py::object mostly_threshold,
                                py::object return_expectations_only) {
    begin(self, results, true);
    py::list expectations = self.attr("expectations");
    py::list interpretations;
    py::dict summary;
    py::object generate = self.attr("_generate_expectation");
    each_item(results, [&](py::object column, py::object result) {
        if (!py::isinstance<py::dict>(result)) {
            return;
        }
        py::object test_name = get(result, "test", py::str("Univariate Test"));
        py::object test_type = get(result, "test_type", py::str("anomaly"));
        const std::string where =
            "column '" + bridge::str(column) + "' using " + bridge::str(test_name) + ".";
        if (equals(test_type, "anomaly") && py::dict(result).contains("outlier_count")) {
            py::object count = result["outlier_count"];
            py::object total = self.attr("total_data_points");
            // A frame without rows has no outliers to speak of: nothing is out, all is mostly.
            py::object percentage = bridge::compare(total, py::int_(0), Py_EQ)
                                        ? py::object(py::float_(0.0))
                                        : count / total * py::int_(100);
            py::object mostly = py::float_(1.0) - percentage / py::int_(100);
            if (bridge::compare(py::float_(0.0), mostly, Py_GT)) {
                mostly = py::float_(0.0);
            }
            if (bridge::compare(percentage, min_outlier_percentage, Py_GE)) {
                py::object expectation = generate(column, result, mostly);
                if (!expectation.is_none()) {
                    expectations.append(expectation);
                }
            }
            if (bridge::compare(count, py::int_(0), Py_EQ)) {
                interpretations.append(pair(false, "No outliers detected in " + where));
            } else {
                interpretations.append(pair(true, bridge::str(count) + " outliers detected in " +
                                                      where + " This represents " +
                                                      formatted(percentage, ".2f") +
                                                      "% of the total data points."));
            }
            summary[column] =
                keyed({{"outlier_count", count},
                       {"outlier_percentage", percentage},
                       {"outlier_indices", get(result, "outlier_indices", py::list())},
                       {"outlier_values", get(result, "outlier_values", py::list())}});
        } else if (equals(test_type, "regularity")) {
            py::object detected = get(result, "pattern_detected", py::bool_(false));
            py::object occurence = get(result, "occurence", py::float_(0.0));
            if (bridge::truthy(detected) && bridge::compare(occurence, mostly_threshold, Py_GT)) {
                py::object expectation = generate(column, result, py::float_(1.0));
                if (!expectation.is_none()) {
                    expectations.append(expectation);
                }
                interpretations.append(pair(true, "Pattern detected in " + where));
            } else {
                interpretations.append(pair(false, "No clear pattern detected in " + where));
            }
        }
    });
    return finish(self, return_expectations_only, interpretations, summary);
}

// --- TypeDominanceInterpreter and MissingValuesInterpreter

py::object type_expectation(py::object self, py::object column, py::object dominant_type) {
    py::dict parameters;
    parameters["column"] = column;
    py::list types;
    types.append(dominant_type);
    parameters["type_list"] = types;
    return envelope(self, "expect_column_values_to_be_in_type_list", parameters,
                    "Expect column '" + bridge::str(column) + "' to contain values of type '" +
                        bridge::str(dominant_type) + "' based on Dominant Type Test.",
                    feature_kinds({"categorical", "numerical"}));
}

py::object type_dominance_interpret(py::object self, py::object results,
                                    py::object mostly_threshold,
                                    py::object return_expectations_only) {
    begin(self, results, true);
    py::list expectations = self.attr("expectations");
    py::list interpretations;
    py::dict summary;
    each_item(results, [&](py::object column, py::object result) {
        py::object dominant_type = get(result, "dominant_type", py::none());
        py::object percentage = get(result, "dominant_type_percentage", py::int_(0));
        const std::string name = "Column '" + bridge::str(column) + "' has ";
        if (bridge::compare(percentage, mostly_threshold * py::int_(100), Py_GE) &&
            bridge::truthy(dominant_type)) {
            expectations.append(self.attr("_generate_type_expectation")(column, dominant_type));
            interpretations.append(pair(true, name + "a dominant type '" +
                                                  bridge::str(dominant_type) + "', representing " +
                                                  formatted(percentage, ".2f") + "% of the data."));
        } else {
            interpretations.append(
                pair(false, name + "no dominant type exceeding the mostly threshold."));
        }
        summary[column] =
            keyed({{"dominant_type", dominant_type}, {"dominant_type_percentage", percentage}});
    });
    return finish(self, return_expectations_only, interpretations, summary);
}

py::object missing_values_expectation(py::object self, py::object column) {
    py::dict parameters;
    parameters["column"] = column;
    return envelope(self, "expect_column_values_to_not_be_null", parameters,
                    "Expect the column values to not be null.",
                    feature_kinds({"categorical", "numerical"}), true);
}

py::object missing_values_interpret(py::object self, py::object results,
                                    py::object return_expectations_only) {
    begin(self, results, true);
    py::list expectations = self.attr("expectations");
    py::list interpretations;
    py::dict summary;
    each_item(results, [&](py::object column, py::object result) {
        py::object none_missing = get(result, "no_missing_values", py::bool_(false));
        py::object missing = get(result, "missing_count", py::int_(0));
        const std::string name = "Column '" + bridge::str(column) + "' has ";
        if (bridge::truthy(none_missing)) {
            expectations.append(self.attr("_generate_missing_values_expectation")(column));
            interpretations.append(pair(true, name + "no missing values."));
        } else {
            interpretations.append(pair(false, name + bridge::str(missing) + " missing values."));
        }
        summary[column] = keyed({{"missing_count", missing}, {"no_missing_values", none_missing}});
    });
    return finish(self, return_expectations_only, interpretations, summary);
}

// --- NumericRangeInterpreter and DateRangeInterpreter

py::object numeric_range_interpret(py::object self, py::object results) {
    begin(self, results, false);
    py::list interpretations;
    py::dict summary;
    each_item(results, [&](py::object column, py::object result) {
        if (!py::isinstance<py::dict>(result)) {
            return;
        }
        const std::string name = bridge::str(column);
        py::dict entry_summary;
        if (py::dict(result).contains("all_positive")) {
            py::object positive = result["all_positive"];
            entry_summary["all_positive"] = positive;
            if (bridge::truthy(positive)) {
                entry_summary["recommendation"] = ">0";
                interpretations.append(pair(true, "All values in column '" + name +
                                                      "' are positive. Consider using a cutoff "
                                                      "threshold of >0."));
            }
            summary[column] = entry_summary;
            return;
        }
        py::object low = get(result, "min_value", py::none());
        py::object high = get(result, "max_value", py::none());
        std::string text;
        if (!low.is_none() && !high.is_none()) {
            const std::string range = "[" + bridge::str(low) + ", " + bridge::str(high) + "]";
            text = "Values in column '" + name + "' are within the range " + range +
                   ". Consider filtering out values outside this range or setting new bounds if "
                   "appropriate.";
            entry_summary["min_value"] = low;
            entry_summary["max_value"] = high;
            entry_summary["recommendation"] = range;
        } else {
            text = "No 'all_positive' attribute or explicit min/max range found for column '" +
                   name +
                   "'. Assuming default range of (-10, 10). Consider validating or setting "
                   "specific range bounds.";
            entry_summary["min_value"] = -10;
            entry_summary["max_value"] = 10;
            entry_summary["recommendation"] = "[-10, 10]";
        }
        summary[column] = entry_summary;
        interpretations.append(pair(true, text));
    });
    return py::make_tuple(interpretations, summary);
}

py::object date_range_interpret(py::object self, py::object results) {
    begin(self, results, false);
    py::list interpretations;
    py::dict summary;
    each_item(results, [&](py::object column, py::object result) {
        if (!py::isinstance<py::dict>(result) || !py::dict(result).contains("outlier_values")) {
            return;
        }
        py::object values = result["outlier_values"];
        const std::size_t count = py::len(values);
        // The distinct values in order of first appearance.
        py::list unique(bridge::import_attr("builtins", "dict").attr("fromkeys")(values));
        py::object lower = result["lower_bound"];
        py::object upper = result["upper_bound"];
        summary[column] = keyed({{"outlier_count", py::int_(count)},
                                 {"unique_outlier_values", unique},
                                 {"median_date", result["median_date"]},
                                 {"lower_bound", lower},
                                 {"upper_bound", upper}});
        const std::string name = bridge::str(column);
        const std::string range =
            bridge::str(lower.attr("date")()) + " to " + bridge::str(upper.attr("date")());
        if (count == 0) {
            interpretations.append(pair(false, "No date outliers detected in column '" + name +
                                                   "' within the range of " + range + "."));
        } else {
            interpretations.append(pair(
                true, std::to_string(count) + " date outliers detected in column '" + name +
                          "' outside the range of " + range +
                          ". Unique outlier values: " + bridge::str(unique) +
                          ". Consider adding a filter to exclude these dates or investigate why "
                          "these dates are present."));
        }
    });
    return py::make_tuple(interpretations, summary);
}

// --- CorrelationInterpreter and MultivariateFeatureAnomalyInterpreter

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::object correlation_interpret(py::object self, py::object results, py::object target,
                                 py::object input_features) {
    self.attr("results") = results;
    py::list interpretations;
    py::list high;
    py::dict summary;
    summary["high_correlations"] = high;
    for (py::handle entry : results[py::str("correlations")]) {
        if (!bridge::truthy(entry[py::str("warning")])) {
            continue;
        }
        auto columns = bridge::unpack(entry[py::str("columns")], 2);
        py::object first = columns[0], second = columns[1];
        py::object value = entry[py::str("correlation_value")];
        std::string text = "Warning: High correlation detected between '" + bridge::str(first) +
                           "' and '" + bridge::str(second) +
                           "' (Correlation: " + formatted(value, ".3f") + ").";
        if (bridge::truthy(input_features) && contains(input_features, first) &&
            contains(input_features, second)) {
            text += " Consider removing one of these features (" + bridge::str(first) + " or " +
                    bridge::str(second) + ") from the input features to avoid redundancy.";
        } else if (bridge::truthy(target) && (bridge::compare(target, first, Py_EQ) ||
                                              bridge::compare(target, second, Py_EQ))) {
            py::object other = bridge::compare(second, target, Py_EQ) ? first : second;
            text += " Check for potential data leakage as '" + bridge::str(target) +
                    "' (target variable) is highly correlated with " + bridge::str(other) + ".";
        }
        interpretations.append(pair(true, text));
        high.append(keyed({{"features", py::make_tuple(first, second)},
                           {"correlation_value", value},
                           {"interpretation", py::str(text)}}));
    }
    return py::make_tuple(interpretations, summary);
}

// A value of the result as a row: a list or tuple becomes the tuple of its items, anything
// else the one-element tuple.
py::tuple as_row(py::handle value) {
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        return py::tuple(py::reinterpret_borrow<py::object>(value));
    }
    return py::make_tuple(value);
}

// The first position of `raw` whose numeric value (a row's first item) is `target`, by the
// host's `==` after identity, as list.index compares.
std::size_t first_position(py::handle raw, py::handle target) {
    std::size_t position = 0;
    for (py::handle value : raw) {
        py::object numeric = as_row(value)[0];
        const int same = PyObject_RichCompareBool(numeric.ptr(), target.ptr(), Py_EQ);
        if (same < 0) {
            throw py::error_already_set();
        }
        if (same == 1) {
            return position;
        }
        ++position;
    }
    return position;
}

py::object feature_anomaly_interpret(py::object self, py::object results) {
    self.attr("results") = results;
    py::list interpretations;
    py::dict analysis;
    py::object data = self.attr("data");
    if (data.is_none()) {
        bridge::raise_value_error("No data available to interpret.");
    }
    py::object is_numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
    py::object builtin_min = bridge::builtin("min");
    py::object builtin_max = bridge::builtin("max");
    each_item(results, [&](py::object feature, py::object info) {
        if (!py::isinstance<py::dict>(info)) {
            return;
        }
        py::object count = get(info, "outlier_count", py::int_(0));
        py::object raw = get(info, "outlier_values", py::list());
        py::object indices = get(info, "outlier_indices", py::list());
        // Each distinct row once, in order of first appearance.
        py::dict distinct;
        for (py::handle value : raw) {
            distinct[as_row(value)] = py::none();
        }
        py::list values(distinct);
        py::object column = data[feature];
        if (bridge::compare(py::int_(py::len(values)), column.attr("nunique")(), Py_EQ)) {
            return; // every value of the column is an outlier: nothing to single out
        }
        if (bridge::truthy(is_numeric(column)) && py::len(values) > 0) {
            py::list numbers;
            for (py::handle row : values) {
                numbers.append(row[py::int_(0)]);
            }
            py::object lowest = builtin_min(numbers);
            py::object highest = builtin_max(numbers);
            values = py::list();
            values.append(py::make_tuple(lowest));
            values.append(py::make_tuple(highest));
            py::list extremes;
            extremes.append(indices[py::int_(first_position(raw, lowest))]);
            extremes.append(indices[py::int_(first_position(raw, highest))]);
            indices = extremes;
        }
        const std::string name = bridge::str(feature);
        if (bridge::compare(count, py::int_(0), Py_GT)) {
            interpretations.append("Feature '" + name + "' has " + bridge::str(count) +
                                   " outliers. Extreme outlier values: " + bridge::str(values) +
                                   ".");
        } else {
            interpretations.append("No outliers detected for feature '" + name + "'.");
        }
        analysis[feature] = keyed(
            {{"outlier_count", count}, {"outlier_values", values}, {"outlier_indices", indices}});
    });
    return py::make_tuple(interpretations, analysis);
}

// --- RuleInterpreter

// A value's default text form, as an f-string writes {value}.
std::string plain(py::handle value) { return formatted(value, ""); }

std::string feature_condition(py::handle feature) {
    py::object dtype = feature.attr("dtype");
    const std::string name = plain(feature.attr("name"));
    if (equals(dtype, "cat")) {
        py::object categories = feature.attr("categories");
        std::string joined;
        if (!categories.is_none()) {
            bool first = true;
            for (py::handle category : py::reinterpret_borrow<py::iterable>(categories)) {
                if (!first) {
                    joined += ", ";
                }
                first = false;
                joined += py::isinstance<py::str>(category) ? "\"" + plain(category) + "\""
                                                            : plain(category);
            }
        }
        std::string condition = "(" + name + " in [" + joined + "])";
        std::replace(condition.begin(), condition.end(), '\'', '"');
        return condition;
    }
    if (equals(dtype, "float") || equals(dtype, "int")) {
        return "(" + name + " >= " + plain(feature.attr("min_val")) + " & " + name +
               " <= " + plain(feature.attr("max_val")) + ")";
    }
    bridge::raise_value_error("Unsupported feature type: " + bridge::str(dtype));
}

std::string pandas_condition(py::handle features) {
    std::string out;
    bool first = true;
    for (py::handle feature : py::reinterpret_borrow<py::iterable>(features)) {
        if (!first) {
            out += " & ";
        }
        first = false;
        out += feature_condition(feature);
    }
    return out;
}

py::object validated(py::dict envelope) {
    return bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "EntityTest")
        .attr("model_validate")(envelope);
}

std::string measures(py::handle rule) {
    return "Confidence: " + plain(rule.attr("confidence")) +
           ", Support: " + plain(rule.attr("support")) + ".";
}

py::object rule_test(py::object self, py::object rule) {
    py::object parse = self.attr("_parse_antecedent_to_pandas_condition");
    const std::string description = "When " + bridge::str(parse(rule.attr("antecedent"))) +
                                    ", expect " + bridge::str(parse(rule.attr("consequent"))) +
                                    ". " + measures(rule);
    py::dict parameters;
    parameters["rule_logic"] = bridge::import_attr(kModule, "rule_to_logical_expression")(rule);
    return validated(envelope(self, "pandas_logic_test", parameters, description,
                              feature_kinds({"categorical", "numerical"}), false, "data_pattern",
                              "DATA_PATTERNS"));
}

py::list rule_interpret(py::object self, py::object rules, py::object min_support,
                        py::object min_fitness) {
    py::list tests;
    py::object build = self.attr("generate_test_logic_from_rule");
    for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
        if (bridge::compare(rule.attr("support"), min_support, Py_GE) &&
            bridge::compare(rule.attr("fitness"), min_fitness, Py_GE)) {
            tests.append(build(rule));
        }
    }
    return tests[bridge::builtin("slice")(9)];
}

py::object conditional_expectation(py::object self, py::object feature, py::object row_condition,
                                   py::object rule) {
    py::object dtype = feature.attr("dtype");
    py::object column = feature.attr("name");
    py::dict parameters;
    std::string values;
    const char *name = nullptr;
    const char *kind = nullptr;
    if (equals(dtype, "cat")) {
        name = "expect_column_values_to_be_in_set";
        kind = "categorical";
        parameters = keyed({{"column", column}, {"value_set", feature.attr("categories")}});
        values = plain(feature.attr("categories")) + "\n";
    } else if (equals(dtype, "float") || equals(dtype, "int")) {
        name = "expect_column_values_to_be_between";
        kind = "numerical";
        parameters = keyed({{"column", column},
                            {"min_value", feature.attr("min_val")},
                            {"max_value", feature.attr("max_val")},
                            {"strict_min", py::bool_(false)},
                            {"strict_max", py::bool_(false)}});
        values = "min-> " + plain(feature.attr("min_val")) + ", max-> " +
                 plain(feature.attr("max_val")) + " \n";
    } else {
        bridge::raise_value_error("Unsupported feature type: " + bridge::str(dtype));
    }
    parameters["row_condition"] = row_condition;
    parameters["condition_parser"] = "pandas";
    const std::string description =
        "When " + bridge::str(row_condition) + ", expect " + plain(column) +
        " to satisfy the condition. Condition -> value_set: " + values + measures(rule);
    return validated(envelope(self, name, parameters, description, feature_kinds({kind})));
}

py::list rule_expectations(py::object self, py::object rule) {
    py::object row_condition =
        self.attr("_parse_antecedent_to_pandas_condition")(rule.attr("antecedent"));
    py::object create = self.attr("_create_conditional_expectation");
    py::list out;
    for (py::handle feature : py::reinterpret_borrow<py::iterable>(rule.attr("consequent"))) {
        out.append(create(feature, row_condition, rule));
    }
    return out;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Interpreters of column-test results";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    m.attr("pd") = bridge::import_module("pandas");
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config",
                         {"Category", "EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.core.rule_utils",
                         {"rule_to_logical_expression"});

    ClassDef("BaseInterpreter")
        .bases("ABC")
        .doc("Base of the interpreters: holds the results of the last call and, for those that "
             "read it, the frame")
        .method(Function("__init__", "self, data: Optional[pd.DataFrame] = None")
                    .doc("Start with empty `results` and the frame `data` (kept, not copied)")
                    .impl([](py::object self, py::object data) {
                        self.attr("results") = py::dict();
                        self.attr("data") = data;
                    }))
        .build(m);
    py::object base_init = m.attr("BaseInterpreter").attr("__init__");
    const Function frameless_init = Function("__init__", "self")
                                        .doc("An interpreter without a frame")
                                        .impl([base_init](py::object self) { base_init(self); });
    const Function expectation_init =
        Function("__init__", "self, data: pd.DataFrame, version: str = '2.0.0'")
            .doc("An interpreter of a test's results on `data`, whose row count it keeps; "
                 "`version` goes into every expectation it builds")
            .impl(&expectation_interpreter_init);

    ClassDef("RuleInterpreter")
        .bases("BaseInterpreter")
        .doc("Turns mined association rules into data-pattern tests that the built-in "
             "\"pandas_logic_test\" runs, and into conditional expectations")
        .method(Function("__init__",
                         "self, data: Optional[pd.DataFrame] = None, version: str = '2.0.0'")
                    .doc("An interpreter whose tests carry `version`")
                    .impl([base_init](py::object self, py::object data, py::object version) {
                        base_init(self, data);
                        self.attr("version") = version;
                    }))
        .method(Function("interpret", "self, rules: List[Rule], min_support: float = 0.1, "
                                      "min_fitness: float = 0.1")
                    .returns("List[EntityTest]")
                    .doc("The data-pattern tests of the rules whose support and fitness reach "
                         "the minimums, in rule order, at most 9")
                    .impl(&rule_interpret))
        .method(Function("generate_test_logic_from_rule", "self, rule: Rule")
                    .returns("EntityTest")
                    .doc("The data-pattern test of one rule: its logical expression as "
                         "\"rule_logic\" and a readable description")
                    .impl(&rule_test))
        .method(Function("_generate_expectations_from_rule", "self, rule: Rule")
                    .returns("List[EntityTest]")
                    .doc("One conditional expectation per consequent item, applying to the rows "
                         "where the antecedent holds")
                    .impl(&rule_expectations))
        .method(Function("_parse_antecedent_to_pandas_condition", "self, antecedent: List[Feature]")
                    .returns("str")
                    .doc("The items as one pandas condition, joined with \" & \"")
                    .impl([](py::object, py::object antecedent) {
                        return pandas_condition(antecedent);
                    }))
        .method(Function("_create_conditional_expectation",
                         "self, consequent_feature: Feature, row_condition: str, rule: Rule")
                    .returns("EntityTest")
                    .doc("The value-set or range expectation of one consequent item under "
                         "`row_condition`")
                    .impl(&conditional_expectation))
        .build(m);

    ClassDef("NumericRangeInterpreter")
        .bases("BaseInterpreter")
        .doc("Suggests a cut-off or a value range for each numeric column of a result")
        .method(frameless_init)
        .method(Function("interpret", "self, results: Dict[str, Any]")
                    .returns("tuple[list[tuple[bool, str]], Dict[str, Any]]")
                    .doc("Answer (findings, value summary): >0 for an all-positive column, the "
                         "result's [min, max] when it states both, else [-10, 10]")
                    .impl(&numeric_range_interpret))
        .build(m);

    ClassDef("UnivariateThresholdInterpreter")
        .bases("BaseInterpreter")
        .doc("Turns anomaly and regularity results of the univariate tests into findings, an "
             "outlier summary per column and range expectations")
        .method(expectation_init)
        .method(Function("interpret", "self, results: Dict[str, Any], "
                                      "min_outlier_percentage: float = 0.0, "
                                      "mostly_threshold: float = 0.8, "
                                      "return_expectations_only: bool = False")
                    .returns("Any")
                    .doc("Answer (findings, outlier summary), or only the range expectations "
                         "when `return_expectations_only` is true")
                    .impl(&univariate_interpret))
        .method(Function("_generate_expectation",
                         "self, column: str, result: Dict[str, Any], mostly: float")
                    .returns("Optional[Dict[str, Any]]")
                    .doc("The range expectation of one column, or None when the result gives "
                         "neither bound")
                    .impl(&range_expectation))
        .build(m);

    ClassDef("TypeDominanceInterpreter")
        .bases("BaseInterpreter")
        .doc("Turns dominant-type results into findings, a summary per column and type "
             "expectations")
        .method(expectation_init)
        .method(Function("interpret", "self, results: Dict[str, Any], "
                                      "mostly_threshold: float = 0.8, "
                                      "return_expectations_only: bool = False")
                    .returns("Any")
                    .doc("Answer (findings, type summary), or only the type expectations when "
                         "`return_expectations_only` is true")
                    .impl(&type_dominance_interpret))
        .method(Function("_generate_type_expectation", "self, column: str, dominant_type: str")
                    .returns("Dict[str, Any]")
                    .doc("The expectation that `column` holds values of `dominant_type`")
                    .impl(&type_expectation))
        .build(m);

    ClassDef("DateRangeInterpreter")
        .bases("BaseInterpreter")
        .doc("Reports, per date column of a date-range result, the dates outside the window "
             "around the median date")
        .method(frameless_init)
        .method(Function("interpret", "self, results: Dict[str, Any]")
                    .returns("tuple[list[tuple[bool, str]], Dict[str, Any]]")
                    .doc("Answer (findings, date-range summary); distinct outlier dates are "
                         "listed in order of first appearance")
                    .impl(&date_range_interpret))
        .build(m);

    ClassDef("CorrelationInterpreter")
        .doc("Writes a warning for every pair of columns that the correlation test flagged, "
             "with a recommendation for input features and the target variable")
        .method(Function("__init__", "self")
                    .doc("An interpreter with empty `results`")
                    .impl([](py::object self) { self.attr("results") = py::dict(); }))
        .method(Function("interpret", "self, results: dict, target_variable: str | None = None, "
                                      "input_features: list | None = None")
                    .returns("tuple[list[tuple[bool, str]], dict[str, Any]]")
                    .doc("Answer (warnings, {\"high_correlations\": [...]}) for the flagged pairs "
                         "of a correlation result")
                    .impl(&correlation_interpret))
        .build(m);

    ClassDef("MultivariateFeatureAnomalyInterpreter")
        .bases("BaseInterpreter")
        .doc("Writes one text per feature of a feature-anomaly result, keeping a numeric "
             "feature's smallest and largest outlier")
        .method(Function("__init__", "self, data: pd.DataFrame")
                    .doc("An interpreter reading the flagged features' columns from `data`")
                    .impl([base_init](py::object self, py::object data) {
                        base_init(self, data);
                        self.attr("total_data_points") = py::int_(py::len(data));
                    }))
        .method(Function("interpret", "self, results: dict[str, Any]")
                    .returns("tuple[list[str], dict[str, Any]]")
                    .doc("Answer (texts, per-feature analysis); features whose every distinct "
                         "value is an outlier are left out")
                    .impl(&feature_anomaly_interpret))
        .build(m);

    ClassDef("MissingValuesInterpreter")
        .bases("BaseInterpreter")
        .doc("Turns missing-values results into findings, a summary per column and not-null "
             "expectations")
        .method(expectation_init)
        .method(Function("interpret", "self, results: Dict[str, Any], "
                                      "return_expectations_only: bool = False")
                    .returns("Any")
                    .doc("Answer (findings, missing-values summary), or only the not-null "
                         "expectations when `return_expectations_only` is true")
                    .impl(&missing_values_interpret))
        .method(Function("_generate_missing_values_expectation", "self, column: str")
                    .returns("Dict[str, Any]")
                    .doc("The expectation that `column` holds no null value")
                    .impl(&missing_values_expectation))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::interpreters::interpreters
