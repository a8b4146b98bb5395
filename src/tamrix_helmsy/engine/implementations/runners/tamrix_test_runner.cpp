// tamrix_helmsy.engine.implementations.runners.tamrix_test_runner: runs one configured test on
// the values a code scan captured, either as a built-in test on a captured frame or as a scan
// of a library snapshot built from the captured data and model, then logs it, reports it and
// asks for a root-cause configuration.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/tamrix_tests/rule_logic_internal.hpp"

namespace tamrix_helmsy::engine::implementations::runners::tamrix_test_runner {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kVersionSuffix = " is not available yet in this version of tamrix_helmsy.";

// The snapshot methods that a scan-road test may name; the test's name comes from the editor,
// so nothing else of the snapshot can be reached through it.
constexpr const char *kScanMethods[] = {
    "scan_bias_sources",
    "scan_accuracy_metrics",
    "scan_accuracy_metrics_rca",
    "scan_bias_metrics",
    "scan_bias_metrics_rca",
    "scan_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_concept_drift_metrics_rca",
    "scan_leakage",
    "scan_target_leakage",
    "scan_demographic_leakage",
    "scan_target_leakage_comparison",
    "scan_data_issues",
    "scan_expectations",
    "scan_data_changes",
    "scan_fingerprints",
    "scan_sparsity",
    "scan_outliers",
    "scan_missing_data",
    "unknown_missing_categories_scan",
    "scan_distribution_change",
    "scan_categorical_data_metrics",
    "scan_mixed_datatypes",
    "scan_duplicate_rows",
};

// Tests for which a captured model contributes its training data as the dataset and its first
// validation pair as the comparison dataset.
constexpr const char *kDriftAndLeakageScans[] = {
    "scan_target_leakage_comparison",
    "scan_concept_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_drift_metrics",
};

template <std::size_t N> bool listed(const char *const (&names)[N], const std::string &name) {
    for (const char *entry : names) {
        if (name == entry) {
            return true;
        }
    }
    return false;
}

py::object now_utc() {
    return bridge::import_attr("datetime", "datetime")
        .attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"));
}

bool equal(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a).equal(py::reinterpret_borrow<py::object>(b));
}

// Raises Exception([Exception(message), caught]): the caller sees which conversion failed and
// the original error side by side.
[[noreturn]] void raise_wrapped(const char *message, py::error_already_set &caught) {
    py::object exception_cls = bridge::builtin("Exception");
    py::list items;
    items.append(exception_cls(message));
    items.append(caught.value());
    py::object wrapped = exception_cls(items);
    wrapped.attr("__context__") = caught.value();
    PyErr_SetObject(exception_cls.ptr(), wrapped.ptr());
    throw py::error_already_set();
}

py::object filtered_frame(py::object parameters_metadata, py::object state,
                          py::object parameter_name) {
    py::object features = py::none();
    if (!parameters_metadata.is_none() && py::isinstance<py::dict>(parameters_metadata) &&
        parameters_metadata.contains(parameter_name)) {
        py::object entry = parameters_metadata[parameter_name];
        if (!py::isinstance<py::dict>(entry)) {
            bridge::raise_type_error("The metadata of parameter '" + bridge::str(parameter_name) +
                                     "' must be a dictionary.");
        }
        features = entry.attr("get")("features");
    }
    py::object frame = state.attr("dataframe");
    if (py::isinstance<py::list>(features) &&
        py::isinstance(frame, bridge::import_attr("pandas", "DataFrame"))) {
        py::list kept;
        for (py::handle column : frame.attr("columns")) {
            if (features.contains(column)) {
                kept.append(column);
            }
        }
        return frame[kept];
    }
    return frame;
}

py::object as_frame(py::object features) {
    if (py::isinstance(features, bridge::import_attr("pandas", "Series"))) {
        return features.attr("to_frame")();
    }
    return features;
}

py::object builder() {
    return bridge::import_attr("tamrix_helmsy.core.datasets.builders.simple_dataset_builder",
                               "SimpleDatasetBuilder");
}

py::object construct_dataset(py::object scan, py::object features_name, py::object label_name,
                             py::object parameters, py::object parameters_metadata) {
    py::object features_id = parameters.attr("get")(features_name);
    if (features_id.is_none() || !py::bool_(features_id)) {
        return py::none();
    }
    try {
        py::object state = scan.attr("get_dataframe_state_by_object_id")(features_id);
        if (state.is_none()) {
            return py::none();
        }
        py::object features = filtered_frame(parameters_metadata, state, features_name);
        py::object labels = py::none();
        if (parameters.contains(label_name)) {
            py::object label_state =
                scan.attr("get_dataframe_state_by_object_id")(parameters[label_name]);
            if (!label_state.is_none()) {
                // Labels are restricted by the metadata of "dataset_label" for both datasets.
                labels = filtered_frame(parameters_metadata, label_state, py::str("dataset_label"));
            }
        }
        if (labels.is_none()) {
            py::object label = parameters.attr("get")("label");
            if (!label.is_none() && !py::isinstance<py::str>(label)) {
                bridge::raise_type_error("Dataset label (name) has unknown type '" +
                                         bridge::str(py::type::of(label)) + "'");
            }
            return builder().attr("dataset")("features"_a = as_frame(features), "label"_a = label);
        }
        return builder().attr("datasets")("validation_features"_a = as_frame(features),
                                          "validation_target"_a = labels);
    } catch (py::error_already_set &e) {
        py::object dataset_error = bridge::import_attr(
            "tamrix_helmsy.core.datasets.builders.simple_dataset_builder", "DatasetError");
        if (e.matches(dataset_error) || e.matches(PyExc_ValueError)) {
            raise_wrapped("Dataset issue with the raw dataset", e);
        }
        if (e.matches(PyExc_Exception)) {
            raise_wrapped("Failed to parse dataset to tamrix 1.x format", e);
        }
        throw;
    }
}

// A pair of captured states as a library dataset whose validation split is the pair; labels
// are squeezed across columns only, so a one-row label frame stays a series.
py::object pair_dataset(py::object data_state, py::object label_state) {
    py::object features = py::none();
    if (!data_state.is_none()) {
        features = data_state.attr("dataframe");
    }
    py::object labels = py::none();
    if (!label_state.is_none()) {
        labels = label_state.attr("dataframe").attr("squeeze")("axis"_a = 1);
    }
    return builder().attr("datasets")("validation_features"_a = features,
                                      "validation_target"_a = labels);
}

py::object first_or_none(py::object items) {
    if (py::len(items) == 0) {
        return py::none();
    }
    return items[py::int_(0)];
}

// Whether the scan method names a parameter `label`. The further keywords of a scan method
// reach its measures, which take no `label`: the method would refuse it.
bool accepts_label(py::object method) {
    py::object signature = bridge::import_attr("inspect", "signature")(method);
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        if (bridge::str(parameter.attr("name")) == "label") {
            return true;
        }
    }
    return false;
}

py::object late_bound(py::object snapshot, const std::string &name) {
    if (!py::hasattr(snapshot, name.c_str())) {
        bridge::raise(PyExc_NotImplementedError,
                      "The snapshot method " + name + "()" + kVersionSuffix);
    }
    return snapshot.attr(name.c_str());
}

void set_tables(py::object result, py::object answer) {
    py::list items = bridge::builtin("list")(answer);
    if (py::len(items) != 3) {
        bridge::raise_value_error("expected 3 result tables, got " +
                                  std::to_string(py::len(items)));
    }
    result.attr("result") = py::tuple(items);
    result.attr("test_ran") = true;
    result.attr("test_finished") = now_utc();
}

void run_builtin(py::object self, py::object copy, py::object result) {
    py::object test = copy.attr("test");
    if (!py::bool_(test)) {
        bridge::raise(PyExc_NotImplementedError,
                      "Test: " + bridge::str(copy.attr("name")) + " is not implemented");
    }
    py::dict parameters = copy.attr("parameters");
    py::object dataset_id = parameters.attr("get")("dataset");
    py::object state =
        self.attr("code_scan_results").attr("get_dataframe_state_by_object_id")(dataset_id);
    // A data test needs the frame its parameters name. A missing parameter stays a `KeyError`,
    // as callers catch it; an id the scan does not know is a wrong value.
    if (dataset_id.is_none()) {
        bridge::raise(PyExc_KeyError, "missing test parameter 'dataset'");
    }
    if (state.is_none()) {
        bridge::raise_value_error("unknown dataset id '" + bridge::str(dataset_id) + "'");
    }
    parameters.attr("pop")("dataset");
    if (parameters.contains("rule_logic")) {
        tamrix_tests::check_rule_logic(parameters["rule_logic"]);
    }
    py::dict kwargs;
    kwargs["dataset"] = state;
    for (auto item : parameters) {
        kwargs[item.first] = item.second;
    }
    result.attr("result") = bridge::call(test, py::tuple(), kwargs);
    result.attr("test_ran") = true;
    result.attr("test_finished") = now_utc();
}

void run_snapshot(py::object self, py::object copy, py::object result, bool expectations) {
    const std::string name = bridge::str(copy.attr("name"));
    const std::string alias = bridge::str(copy.attr("alias"));
    // Checked before any data is read or any project is touched.
    if (!expectations && !listed(kScanMethods, name)) {
        bridge::raise_value_error("Unable to find appropriate test for \"" + alias + "\"");
    }
    py::object scan = self.attr("code_scan_results");
    py::dict parameters = copy.attr("parameters");
    py::object metadata = copy.attr("metadata").attr("get")("parameters");
    py::object construct = self.attr("_construct_v1_dataset");
    py::object dataset =
        construct("code_scan_results"_a = scan, "dataset_features_name"_a = "dataset",
                  "dataset_label_name"_a = "dataset_label", "parameters"_a = parameters,
                  "parameters_metadata"_a = metadata);
    py::object comparison =
        construct("code_scan_results"_a = scan, "dataset_features_name"_a = "comparison_dataset",
                  "dataset_label_name"_a = "comparison_dataset_label", "parameters"_a = parameters,
                  "parameters_metadata"_a = metadata);

    py::object model = py::none();
    py::object model_id = parameters.attr("get")("model");
    if (!model_id.is_none() && py::bool_(model_id)) {
        try {
            py::object state = scan.attr("get_model_state_by_object_id")(model_id);
            if (!state.is_none()) {
                model = bridge::import_attr("tamrix_helmsy.core.models",
                                            "Model")("model_architecture"_a = state.attr("value"),
                                                     "model_fitted"_a = state.attr("value"));
                if (listed(kDriftAndLeakageScans, name)) {
                    if (dataset.is_none()) {
                        dataset = pair_dataset(state.attr("training_dataset"),
                                               state.attr("training_labels"));
                    }
                    if (comparison.is_none()) {
                        comparison = pair_dataset(first_or_none(state.attr("validation_dataset")),
                                                  first_or_none(state.attr("validation_labels")));
                    }
                } else if (dataset.is_none()) {
                    dataset = pair_dataset(first_or_none(state.attr("validation_dataset")),
                                           first_or_none(state.attr("validation_labels")));
                    comparison = py::none();
                }
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            raise_wrapped("Failed to parse model to tamrix 1.x format", e);
        }
    }

    // The data the parameters name must be in this scan (a recommendation of an earlier scan
    // names states that a new scan of the file replaced).
    py::object dataset_id = parameters.attr("get")("dataset");
    if (dataset.is_none() && !dataset_id.is_none() && py::bool_(dataset_id)) {
        bridge::raise_value_error("unknown dataset id '" + bridge::str(dataset_id) + "'");
    }

    py::object project =
        bridge::import_module("tamrix_helmsy.core.projects").attr("open")("name"_a = alias);
    py::object snapshot =
        project.attr("snapshots")
            .attr("create")("name"_a = alias, "dataset"_a = dataset,
                            "comparison_dataset"_a = comparison, "model"_a = model);

    py::dict params = parameters;
    for (const char *key :
         {"dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model"}) {
        if (params.contains(key)) {
            params.attr("pop")(key);
        }
    }

    if (expectations) {
        py::object validator = late_bound(snapshot, "get_validator")();
        // Only the validator's public expectation methods can be named: the alias comes from
        // the editor.
        const bool expectation =
            alias.rfind("expect_", 0) == 0 && py::hasattr(validator, alias.c_str());
        if (expectation) {
            bridge::call(validator.attr(alias.c_str()), py::tuple(), params);
            set_tables(result,
                       late_bound(snapshot, "scan_expectations")("validator"_a = validator));
        } else {
            result.attr("test_ran") = false;
            result.attr("test_finished") = now_utc();
            result.attr("result") = py::none();
        }
        return;
    }
    py::object method = late_bound(snapshot, name);
    // "label" names the target column for the dataset; a scan that takes no further keywords
    // would refuse it.
    if (params.contains("label") && !accepts_label(method)) {
        params.attr("pop")("label");
    }
    set_tables(result, bridge::call(method, py::tuple(), params));
}

py::object run(py::object self, py::object test_config, py::object, py::object logs_storage) {
    py::object alias = test_config.attr("alias");
    py::object result =
        bridge::import_attr("tamrix_helmsy.engine.entities.results", "EntityTestResult")(
            "run_id"_a = bridge::import_attr("uuid", "uuid4")(), "test_name"_a = alias,
            "test_params"_a = test_config.attr("parameters"), "test_started"_a = now_utc(),
            "test"_a = test_config);
    py::object copy = bridge::import_attr("copy", "deepcopy")(test_config);
    py::object category_cls =
        bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "Category");
    py::object category = copy.attr("category");
    if (equal(category, category_cls.attr("UNIVARIATE")) ||
        equal(category, category_cls.attr("DATA_PATTERNS"))) {
        run_builtin(self, copy, result);
    } else {
        run_snapshot(self, copy, result, equal(category, category_cls.attr("GREAT_EXPECTATIONS")));
    }

    if (!logs_storage.is_none()) {
        result.attr("format_issue_summary")();
        logs_storage.attr("store")(result);
    }
    py::object telemetry = self.attr("telemetry");
    if (py::bool_(telemetry)) {
        telemetry.attr("event")("event_type"_a = "test", "label"_a = alias);
    }
    py::object recommender = self.attr("rca_recommender");
    if (!recommender.is_none()) {
        result.attr("rca_config") = recommender.attr("recommend")(result);
    }
    return result;
}

constexpr const char *kRunDoc =
    "Run the test on the captured states its parameters name, record it in `logs_storage` when "
    "given, and answer its result";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The context-aware test runner";
    bridge::import_names(m, "typing", {"Any", "Dict", "Optional", "Union"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.runners",
                         {"ContextAwareAbstractRunner"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.db", {"StorageTestLogs"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.rca", {"AbstractRCARecommender"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner",
                         {"AbstractCodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results", {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"AbstractDataState"});
    m.attr("pd") = bridge::import_module("pandas");

    ClassDef("TamrixV1ContextAwareRunner")
        .bases("ContextAwareAbstractRunner")
        .doc("Runs configured tests on the values that one code scan captured")
        .method(Function("__init__", "self, code_scan_results: AbstractCodeScannerResult, "
                                     "rca_recommender: Optional[AbstractRCARecommender] = None, "
                                     "telemetry: Optional[BaseTelemetry] = None")
                    .returns("None")
                    .impl([](py::object self, py::object scan, py::object recommender,
                             py::object telemetry) {
                        self.attr("code_scan_results") = scan;
                        self.attr("rca_recommender") = recommender;
                        self.attr("telemetry") = telemetry;
                    }))
        .method(Function("run", "self, test_config: EntityTest, line_no: Optional[int] = None, "
                                "logs_storage: Optional[StorageTestLogs] = None")
                    .returns("EntityTestResult")
                    .doc(kRunDoc)
                    .impl(&run))
        .staticmethod(
            Function("_construct_v1_dataset",
                     "code_scan_results: AbstractCodeScannerResult, dataset_features_name: str, "
                     "dataset_label_name: str, parameters: Dict[str, Any], "
                     "parameters_metadata: Optional[Dict[str, Any]]")
                .returns("Any")
                .doc("The library dataset of the captured frame (and labels) that the "
                     "parameters name, or None")
                .impl(&construct_dataset))
        .staticmethod(Function("_get_filtered_dataframe_or_series",
                               "parameters_metadata: Optional[Dict[str, Any]], "
                               "adataframe_state: AbstractDataState, parameter_name: str")
                          .returns("Union[pd.DataFrame, pd.Series]")
                          .doc("The state's frame restricted to the columns that the metadata "
                               "lists for the parameter")
                          .impl(&filtered_frame))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.runners.tamrix_test_runner", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::implementations::runners::tamrix_test_runner
