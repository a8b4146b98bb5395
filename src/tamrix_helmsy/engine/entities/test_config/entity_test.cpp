// tamrix_helmsy.engine.entities.test_config.entity_test: the configuration of one test (which
// test, its category, parameters, preconditions and version), the test-configuration format of
// the whole engine, with the operations that bind its parameters to captured states and rank it
// against a code scan.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::test_config::entity_test {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kBuiltinTestsModule = "tamrix_helmsy.engine.implementations.tamrix_tests";

// The built-in tests come with the test runner; until it is installed the lookup says so
// instead of failing on a missing module.
py::object builtin_tests() {
    if (bridge::find_module(kBuiltinTestsModule) == nullptr) {
        bridge::raise(PyExc_NotImplementedError,
                      "Built-in tests are not available yet in this version of tamrix_helmsy: "
                      "they come with the test runner.");
    }
    return bridge::import_attr(kBuiltinTestsModule, "TAMRIX_TEST_MAPPING");
}

// The capture details that the metadata keeps for a parameter bound to a state.
py::dict capture_details(py::handle state) {
    py::dict details;
    details["names"] = bridge::builtin("list")(state.attr("names"));
    details["line_no"] = state.attr("line_no");
    details["state_id"] = py::str(state.attr("state_id"));
    return details;
}

py::object object_id_or_none(py::handle state) {
    return state.is_none() ? py::object(py::none()) : py::object(state.attr("object_id"));
}

// The training data (or labels) of a model contributes its identity only when it has rows.
py::object training_object_id(py::handle state) {
    if (state.is_none() || py::len(state) == 0) {
        return py::none();
    }
    return state.attr("object_id");
}

py::list model_data_ids(py::handle model) {
    py::list ids;
    ids.append(training_object_id(model.attr("training_dataset")));
    ids.append(training_object_id(model.attr("training_labels")));
    for (py::handle state : model.attr("validation_dataset")) {
        ids.append(object_id_or_none(state));
    }
    for (py::handle state : model.attr("validation_labels")) {
        ids.append(object_id_or_none(state));
    }
    return ids;
}

bool equal(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a).equal(py::reinterpret_borrow<py::object>(b));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test configuration records";
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "pydantic", {"BaseModel", "Field", "PrivateAttr", "model_validator"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.semver_pydantic",
                         {"TamrixSemanticVersion"});

    ClassDef category("Category");
    category.bases("str, Enum").doc("The family of a test");
    for (const char *member :
         {"GENERAL", "GREAT_EXPECTATIONS", "DATA_PATTERNS", "DISTRIBUTION_DIFFERENCES",
          "MIXED_DATATYPES", "ANOMALY_DETECTION", "UNIVARIATE", "MODEL", "CATEGORICAL_DATA"}) {
        category.attr(member, py::str(member).attr("lower")());
    }
    py::object category_cls = category.build(m);

    ClassDef("FeatureType")
        .bases("str, Enum")
        .doc("The kinds of feature a test applies to")
        .attr("CATEGORICAL", py::str("categorical"))
        .attr("NUMERICAL", py::str("numerical"))
        .attr("DATETIME", py::str("datetime"))
        .build(m);

    ClassDef("TestCondition")
        .bases("BaseModel")
        .doc("The preconditions of a test")
        .field("number_of_datasets_required", "int")
        .field("number_of_models_required", "int")
        .field("minimum_number_of_dataset_features", "int")
        .field("minimum_number_of_dataset_id_features", "int", py::int_(0))
        .field("requires_parents", "bool", py::bool_(false))
        .build(m);

    auto entity_cls = std::make_shared<py::object>();
    *entity_cls =
        ClassDef("EntityTest")
            .bases("BaseModel")
            .doc("The configuration of one test: which test, its category, parameters, "
                 "preconditions and version")
            .field("name", "str")
            // Filled from name after validation; an explicit null is refused like any
            // non-text value, since pydantic does not validate the default.
            .field("alias", "str", py::none())
            .field("category", "Category")
            .field("parameters", "Dict[str, Any]")
            .field("number_of_datasets_required", "int")
            .field("number_of_models_required", "int")
            .field("description", "str")
            .field("feature_type", "List[FeatureType]")
            .field("version", "TamrixSemanticVersion")
            .field("active", "bool")
            .field("metadata", "Dict[str, Any]", bridge::eval_in(m, "Field(default_factory=dict)"))
            .field("requires_dataset_features", "bool", py::bool_(false))
            .field("condition", "Optional[TestCondition]", py::none())
            .field("dsa_eligible", "bool", py::bool_(true))
            .field("_rank", "Optional[int]", bridge::eval_in(m, "PrivateAttr(default=None)"))
            .field("_has_train_validation_dataset", "Optional[bool]",
                   bridge::eval_in(m, "PrivateAttr(default=None)"))
            .decorated(Function("check_alias", "self")
                           .doc("Take the name as alias when none was given")
                           .impl([](py::object self) {
                               if (self.attr("alias").is_none()) {
                                   self.attr("alias") = self.attr("name");
                               }
                               return self;
                           }),
                       {bridge::eval_in(m, "model_validator(mode='after')")})
            // Records compare by the pair (alias, version) and their parameters. The pair is
            // compared as a pair: joined into one text, alias x1 with version 0.2.0 would equal
            // alias x with version 10.2.0.
            .method(Function("__eq__", "self, other")
                        .returns("bool")
                        .impl([entity_cls](py::object self, py::object other) {
                            if (!py::isinstance(other, *entity_cls)) {
                                return false;
                            }
                            return equal(self.attr("alias"), other.attr("alias")) &&
                                   bridge::str(self.attr("version")) ==
                                       bridge::str(other.attr("version")) &&
                                   equal(self.attr("parameters"), other.attr("parameters"));
                        }))
            .method(Function("__hash__", "self").returns("int").impl([](py::object self) {
                return py::hash(self.attr("to_json")());
            }))
            .method(Function("to_dict", "self")
                        .returns("Dict[str, Any]")
                        .doc("Every field but the version, in plain (non-JSON) form")
                        .impl([](py::object self) {
                            return self.attr("model_dump")("exclude"_a =
                                                               py::set(py::make_tuple("version")));
                        }))
            .method(Function("to_json", "self")
                        .returns("str")
                        .doc("The compact JSON text of every field")
                        .impl([](py::object self) { return self.attr("model_dump_json")(); }))
            .property(Function("test", "self")
                          .doc("The built-in test registered under this record's alias")
                          .impl([](py::object self) {
                              py::object mapping = builtin_tests();
                              return py::object(mapping[self.attr("alias")]);
                          }))
            .method(Function("get_test_details", "self")
                        .returns("Dict[str, Any]")
                        .doc("The test's name, description and the object ids of its dataset, "
                             "comparison dataset and model")
                        .impl([](py::object self) {
                            py::object parameters = self.attr("parameters");
                            auto id_text = [&](const char *key) -> py::object {
                                py::object value = parameters.attr("get")(key);
                                return value.is_none() ? py::object(py::none())
                                                       : py::object(py::str(value));
                            };
                            py::dict details;
                            details["test_name"] = self.attr("name");
                            details["description"] = self.attr("description");
                            details["dataset_object_id"] = id_text("dataset");
                            details["comparison_dataset_object_id"] = id_text("comparison_dataset");
                            details["model_object_id"] = id_text("model");
                            return details;
                        }))
            .method(Function("update_parameters", "self, state, parameter_name: str")
                        .returns("None")
                        .doc("Bind a parameter to a captured state and record where it was "
                             "captured")
                        .impl([](py::object self, py::object state, py::object parameter_name) {
                            self.attr("parameters")[parameter_name] = state.attr("object_id");
                            py::object metadata = self.attr("metadata");
                            if (!metadata.contains("parameters")) {
                                metadata["parameters"] = py::dict();
                            }
                            py::object bound = metadata["parameters"];
                            bound[parameter_name] = capture_details(state);
                        }))
            .method(Function("create_entity", "self, state, features: List[str]")
                        .returns("'EntityTest'")
                        .doc("A copy of this template bound to one captured data state and its "
                             "features")
                        .impl([](py::object self, py::object state, py::object features) {
                            py::object copy = bridge::import_attr("copy", "deepcopy")(self);
                            py::object parameters = copy.attr("parameters");
                            if (!parameters.contains("dataset")) {
                                return copy;
                            }
                            parameters["dataset"] = state.attr("object_id");
                            parameters["features"] = features;
                            py::dict bound;
                            bound["dataset"] = capture_details(state);
                            py::dict metadata;
                            metadata["parameters"] = bound;
                            copy.attr("metadata") = metadata;
                            return copy;
                        }))
            .method(Function("has_train_validation_dataset", "self, scan_result")
                        .returns("bool")
                        .doc("Whether a parameter names a model's training or validation data; "
                             "cached on the record")
                        .impl([](py::object self, py::object scan_result) {
                            py::object cached = self.attr("_has_train_validation_dataset");
                            if (!cached.is_none()) {
                                return cached.cast<bool>();
                            }
                            bool found = false;
                            if (self.attr("number_of_datasets_required").cast<long long>() != 0) {
                                for (py::handle value : self.attr("parameters").attr("values")()) {
                                    for (py::handle model : scan_result.attr("get_models")()) {
                                        for (py::handle id : model_data_ids(model)) {
                                            if (equal(value, id)) {
                                                found = true;
                                                break;
                                            }
                                        }
                                        if (found) {
                                            break;
                                        }
                                    }
                                    if (found) {
                                        break;
                                    }
                                }
                            }
                            self.attr("_has_train_validation_dataset") = py::bool_(found);
                            return found;
                        }))
            .method(
                Function("get_test_rank", "self, scan_result")
                    .returns("int")
                    .doc("The rank of the test among recommendations, 1 first; cached on "
                         "the record")
                    .impl([category_cls](py::object self, py::object scan_result) -> py::object {
                        py::object cached = self.attr("_rank");
                        if (!cached.is_none()) {
                            return cached;
                        }
                        py::object kind = self.attr("category");
                        int rank = 4;
                        if (equal(kind, category_cls.attr("MODEL"))) {
                            rank = 1;
                        } else if (equal(kind, category_cls.attr("GENERAL"))) {
                            if (self.attr("number_of_models_required").cast<long long>() > 0) {
                                rank = 2;
                            } else if (self.attr("has_train_validation_dataset")(scan_result)
                                           .cast<bool>()) {
                                rank = 3;
                            }
                        }
                        self.attr("_rank") = py::int_(rank);
                        return self.attr("_rank");
                    }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.test_config.entity_test", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::test_config::entity_test
