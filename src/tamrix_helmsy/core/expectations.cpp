// tamrix_helmsy.core.expectations: the bridge between the library's pandas datasets and the
// optional Great Expectations library: one validator per dataset in a data context, JSON
// expectation suites, suites drawn from data profiles, and flat records of a checkpoint run.
//
// The library is looked up when a function needs it, not when this module loads: it takes
// seconds to import, and the snapshots that import this module mostly never use it.
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::expectations {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoLibrary =
    "Great Expectations module must be installed to use this functionality";
constexpr const char *kNotPandas = "We can only operate on TAMRIX Pandas datasets";

// The three names a data context is built from, or nothing when the library is missing. Only a
// failed import means "missing"; any other error of the library propagates.
struct Library {
    py::object defaults;
    py::object config;
    py::object context;
};

std::optional<Library> library() {
    py::object import = bridge::import_attr("importlib", "import_module");
    try {
        import("great_expectations");
        py::object base = import("great_expectations.data_context.types.base");
        py::object data_context = import("great_expectations.data_context");
        return Library{base.attr("InMemoryStoreBackendDefaults"), base.attr("DataContextConfig"),
                       data_context.attr("EphemeralDataContext")};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return std::nullopt;
    }
}

bool is_mapping(py::handle value) {
    return py::isinstance(value, bridge::import_attr("collections.abc", "Mapping"));
}

// The validator methods that a JSON suite may call: expectations, by their documented names.
bool expectation_name(py::handle name) {
    static const std::regex pattern("expect_[a-z0-9_]*");
    return PyUnicode_Check(name.ptr()) && std::regex_match(bridge::str(name), pattern);
}

[[noreturn]] void refuse_entry(py::handle name) {
    bridge::raise_value_error(
        "The JSON suite names " + bridge::repr(name) +
        ", which is no expectation of the validator: a suite may only name callable validator "
        "methods whose names are expect_ followed by lower-case letters, digits and underscores. "
        "No entry of the suite was applied.");
}

py::object nan() { return bridge::import_attr("math", "nan"); }

py::tuple min_max_threshold(py::handle kwargs) {
    py::object minimum = nan();
    py::object maximum = nan();
    for (py::handle item : py::reinterpret_borrow<py::object>(kwargs).attr("items")()) {
        py::object key = item[py::int_(0)];
        if (bridge::truthy(key.attr("startswith")("min_"))) {
            minimum = item[py::int_(1)];
        } else if (bridge::truthy(key.attr("startswith")("max_"))) {
            maximum = item[py::int_(1)];
        }
    }
    return py::make_tuple(minimum, maximum);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Great Expectations validators, suites and results for pandas datasets";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "weakref");
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "List", "NamedTuple", "Optional", "Tuple", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.dataprofile",
                         {"FeatureDataProfile", "FeatureType"});

    m.attr("NO_GE_MODULE") = bridge::builtin("object")();
    m.attr("DATASET_NAME") = py::str("TAMRIX Dataset");
    m.attr("DATA_ASSET_NAME") = py::str("dataset");
    m.attr("EXPECTATION_SUITE_NAME") = py::str("tamrix-expectations");
    // Dataset -> its validator, held weakly: a validator (with its context) lives only as long
    // as a caller keeps it.
    m.attr("_VALIDATORS_BY_DATASET") = m.attr("weakref").attr("WeakValueDictionary")();
    m.attr("JsonExpectation") = bridge::eval_in(m, "Dict[str, Union[Dict[str, Any], Any]]");
    py::dict g = m.attr("__dict__");

    ClassDef("ExpectationResult")
        .bases("NamedTuple")
        .doc("Normalised expectation result")
        .field("success", "bool")
        .field("name", "str")
        .field("column", "Optional[str]")
        .field("count", "Optional[int]")
        .field("failed", "Optional[int]")
        .field("threshold", "Tuple[float, float]")
        .build(m);

    bridge::def(
        m, Function("_get_batch_request", "dataset, context")
               .doc("A batch request for the dataset's frame, registering the pandas source and "
                    "its frame asset (both named DATASET_NAME) in the context when missing.")
               .impl([g](py::object dataset, py::object context) {
                   py::object name = g["DATASET_NAME"];
                   if (!py::object(context.attr("datasources")).contains(name)) {
                       context.attr("sources").attr("add_pandas")("name"_a = name);
                   }
                   py::object source = context.attr("datasources")[name];
                   // One frame serves a new asset and its batch request: building the frame
                   // reads the whole dataset.
                   py::object frame = dataset.attr("to_dataframe")();
                   if (!py::object(source.attr("get_asset_names")()).contains(name)) {
                       source.attr("add_dataframe_asset")("dataframe"_a = frame, "name"_a = name);
                   }
                   py::object asset = source.attr("get_asset")(name);
                   return asset.attr("build_batch_request")("dataframe"_a = frame);
               }));

    bridge::def(
        m,
        Function("get_validator", "dataset, context=None")
            .doc("The expectations validator of a pandas dataset, bound to the suite "
                 "EXPECTATION_SUITE_NAME: the one made earlier while a caller still holds it, "
                 "else a new one (in a new in-memory context when none is given).")
            .impl([g](py::object dataset, py::object context) {
                std::optional<Library> lib = library();
                if (!lib) {
                    bridge::raise(PyExc_ImportError, kNoLibrary);
                }
                py::object mixin =
                    bridge::import_attr("tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                                        "BasePandasDatasetMixin");
                if (!py::isinstance(dataset, mixin)) {
                    bridge::raise_type_error(kNotPandas);
                }
                py::object registry = g["_VALIDATORS_BY_DATASET"];
                py::object found = registry.attr("get")(dataset);
                if (!found.is_none()) {
                    return found;
                }
                if (!bridge::truthy(context)) {
                    context = lib->context("project_config"_a = lib->config(
                                               "store_backend_defaults"_a = lib->defaults()));
                }
                py::object batch_request = g["_get_batch_request"](dataset, context);
                py::object suite = g["EXPECTATION_SUITE_NAME"];
                context.attr("add_or_update_expectation_suite")("expectation_suite_name"_a = suite);
                py::object validator = context.attr("get_validator")(
                    "datasource_name"_a = g["DATASET_NAME"],
                    "data_asset_name"_a = g["DATA_ASSET_NAME"], "batch_request"_a = batch_request,
                    "expectation_suite_name"_a = suite);
                validator.attr("interactive_evaluation") = py::bool_(false);
                registry[dataset] = validator;
                return validator;
            }));

    bridge::def(m, Function("get_context", "dataset")
                       .doc("The data context of the dataset's validator.")
                       .impl([g](py::object dataset) {
                           return g["get_validator"](dataset).attr("data_context");
                       }));

    bridge::def(m, Function("_check_json_suite", "json_suite: List[JsonExpectation]")
                       .returns("None")
                       .doc("Refuse (ValueError) a JSON suite that names anything but expect_ "
                            "names; entries that are no mappings fail on their item listing.")
                       .impl([](py::object json_suite) {
                           for (py::handle entry : json_suite) {
                               for (py::handle name :
                                    py::reinterpret_borrow<py::object>(entry).attr("keys")()) {
                                   if (!expectation_name(name)) {
                                       refuse_entry(name);
                                   }
                               }
                           }
                       }));

    bridge::def(
        m, Function("add_json_suite_to_validator", "validator, json_suite: List[JsonExpectation]")
               .returns("None")
               .doc("Apply a JSON suite to a validator: each entry maps expectation names to "
                    "their keyword arguments (a mapping) or to the column they check. The whole "
                    "suite is refused with ValueError, before any entry is applied, when it "
                    "names anything but a callable expect_ method.")
               .impl([g](py::object validator, py::object json_suite) {
                   // Every entry is checked before the first is applied: a suite comes from
                   // outside, and must not reach the validator's other methods.
                   g["_check_json_suite"](json_suite);
                   std::vector<std::pair<py::object, py::dict>> calls;
                   py::object callable = bridge::builtin("callable");
                   for (py::handle entry : json_suite) {
                       for (py::handle item :
                            py::reinterpret_borrow<py::object>(entry).attr("items")()) {
                           py::object name = item[py::int_(0)];
                           py::object value = item[py::int_(1)];
                           py::object method;
                           try {
                               method = validator.attr(name);
                           } catch (py::error_already_set &) {
                               refuse_entry(name);
                           }
                           if (!bridge::truthy(callable(method))) {
                               refuse_entry(name);
                           }
                           py::dict arguments;
                           if (is_mapping(value)) {
                               arguments = py::dict(value);
                           } else {
                               arguments["column"] = value;
                           }
                           calls.emplace_back(method, arguments);
                       }
                   }
                   for (auto &[method, arguments] : calls) {
                       bridge::call(method, py::tuple(), arguments);
                   }
               }));

    bridge::def(
        m,
        Function("expectations_from_data_profile",
                 "record: FeatureDataProfile, margin: float = 0.1")
            .returns("List[JsonExpectation]")
            .doc("Expectations drawn from a feature profile, as JSON suite entries: the "
                 "value range (continuous) or the number of distinct values (other kinds) "
                 "within the margin, then the share of missing values.")
            .impl([g](py::object record, py::object margin) {
                py::list entries;
                py::object feature = record.attr("feature");
                py::object condition = record.attr("condition");
                py::object one = py::int_(1);
                const bool continuous =
                    py::object(record.attr("type")).equal(g["FeatureType"].attr("Continuous"));
                // A column without a present value has no range to expect: NaN bounds would be
                // read as none at all, which the validator refuses.
                auto is_nan = [](py::handle value) {
                    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
                };
                const bool ranged =
                    !is_nan(record.attr("minimum")) && !is_nan(record.attr("maximum"));
                if (continuous && !ranged) {
                    // only the share of missing values below
                } else if (continuous) {
                    py::dict arguments("column"_a = feature, "min_value"_a = record.attr("minimum"),
                                       "max_value"_a = record.attr("maximum"),
                                       "mostly"_a = one - margin, "row_condition"_a = condition,
                                       "result_format"_a = "COMPLETE");
                    entries.append(py::dict("expect_column_values_to_be_between"_a = arguments));
                } else {
                    py::object distinct = record.attr("distinct_values");
                    py::object error = bridge::builtin("abs")(distinct * margin);
                    py::object max = bridge::builtin("max");
                    py::dict arguments(
                        "column"_a = feature, "min_value"_a = max(py::int_(0), distinct - error),
                        "max_value"_a = max(distinct, distinct + error),
                        "row_condition"_a = condition, "result_format"_a = "COMPLETE");
                    entries.append(
                        py::dict("expect_column_unique_value_count_to_be_between"_a = arguments));
                }
                py::object missing = record.attr("missing_values_percentage");
                py::object mostly = bridge::truthy(missing) ? one - missing : one - margin;
                entries.append(py::dict("expect_column_values_to_not_be_null"_a =
                                            py::dict("column"_a = feature, "mostly"_a = mostly)));
                return entries;
            }));

    bridge::def(m, Function("get_min_max_threshold", "kwargs: Dict[str, Any]")
                       .returns("Tuple[float, float]")
                       .doc("The values of the last min_ and max_ arguments (NaN without one).")
                       .impl([](py::object kwargs) { return min_max_threshold(kwargs); }));

    bridge::def(m,
                Function("get_expectation_results", "run_results")
                    .returns("List[ExpectationResult]")
                    .doc("One record per expectation result of the run's first validation result.")
                    .impl([g](py::object run_results) {
                        py::list out;
                        py::object validations = run_results.attr("list_validation_results")();
                        if (!bridge::truthy(validations)) {
                            return out;
                        }
                        py::object record = g["ExpectationResult"];
                        for (py::handle result : validations[py::int_(0)].attr("results")) {
                            py::object config = result.attr("expectation_config");
                            py::object kwargs = config.attr("kwargs");
                            py::object column = py::none();
                            if (kwargs.contains("column")) {
                                column = kwargs["column"];
                            } else if (kwargs.contains("column_list")) {
                                column = py::str(", ").attr("join")(kwargs["column_list"]);
                            }
                            py::object values = result.attr("result");
                            out.append(record("success"_a = result.attr("success"),
                                              "name"_a = config.attr("expectation_type"),
                                              "column"_a = column,
                                              "count"_a = values.attr("get")("element_count"),
                                              "failed"_a = values.attr("get")("unexpected_count"),
                                              "threshold"_a = min_max_threshold(kwargs)));
                        }
                        return out;
                    }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.expectations",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::expectations
