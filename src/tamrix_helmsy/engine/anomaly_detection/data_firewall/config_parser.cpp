// tamrix_helmsy.engine.anomaly_detection.data_firewall.config_parser: the firewall's YAML
// configuration: which column tests to run with which constructor keywords, which interpreter
// reads each test's results, and which firewall analyses to run.
//
// A configuration is outside input, so it names classes only from a fixed vocabulary: the column
// tests and feature detectors, and the interpreters. Any other name a scope happens to bind (the
// rule-cleaning functions, imported helpers, the abstract test contract) is reported as not
// found, so a file cannot make the firewall call arbitrary code with its keywords.
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <set>
#include <string>

namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::config_parser {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.data_firewall.config_parser";
constexpr const char *kTests = "tamrix_helmsy.engine.anomaly_detection.detectors";
constexpr const char *kInterpreters =
    "tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters";

const std::set<std::string> kTestClasses{"DateRangeTest",
                                         "DominantTypeTest",
                                         "TypeCheckTest",
                                         "MedianMADTest",
                                         "ZScoreTest",
                                         "PositiveValueTest",
                                         "IQRTest",
                                         "MADTest",
                                         "MissingValuesTest",
                                         "CorrelationTest",
                                         "MahalanobisTest",
                                         "IsolationForestTest",
                                         "IsolationForestFeatureDetector",
                                         "MahalanobisFeatureDetector"};

const std::set<std::string> kInterpreterClasses{"BaseInterpreter",
                                                "RuleInterpreter",
                                                "UnivariateThresholdInterpreter",
                                                "MissingValuesInterpreter",
                                                "TypeDominanceInterpreter",
                                                "NumericRangeInterpreter",
                                                "DateRangeInterpreter",
                                                "CorrelationInterpreter",
                                                "MultivariateFeatureAnomalyInterpreter"};

// The module named `name`, or nothing when importing it raises an import error.
py::object try_import(const std::string &name) {
    try {
        return bridge::import_module(name.c_str());
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_ImportError)) {
            return py::object();
        }
        throw;
    }
}

bool allowed(const std::string &prefix, py::handle name) {
    if (!py::isinstance<py::str>(name)) {
        return false;
    }
    const std::string text = name.cast<std::string>();
    if (prefix == kTests) {
        return kTestClasses.count(text) > 0;
    }
    if (prefix == kInterpreters) {
        return kInterpreterClasses.count(text) > 0;
    }
    return false;
}

py::object import_class(py::object, py::object module_prefix, py::object class_name) {
    const std::string prefix = bridge::str(module_prefix);
    py::object hasattr = bridge::builtin("hasattr");
    py::object getattr = bridge::builtin("getattr");
    const bool permitted = allowed(prefix, class_name);
    std::vector<std::string> scopes{prefix};
    for (const char *sub : {"univariate_tests", "multivariate_tests", "feature_anomaly_detector"}) {
        scopes.push_back(prefix + "." + sub);
    }
    for (const std::string &scope : scopes) {
        py::object module = try_import(scope);
        if (!module) {
            continue;
        }
        // Asked even for names outside the vocabulary, so a name that is not text fails here
        // with the host's own error.
        if (bridge::truthy(hasattr(module, class_name)) && permitted) {
            return getattr(module, class_name);
        }
    }
    bridge::raise(PyExc_ImportError, "Class '" + bridge::str(class_name) +
                                         "' not found in module '" + prefix +
                                         "' or its submodules.");
}

py::object load_config(py::object, py::object path) {
    py::object stream = bridge::builtin("open")(path, "r");
    py::object document;
    try {
        document = bridge::import_attr("yaml", "safe_load")(stream);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return document;
}

py::object section(py::handle self, const char *key, py::object fallback) {
    return self.attr("config").attr("get")(key, fallback);
}

void check_names(py::handle self, const char *key, const char *prefix, const char *kind) {
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(section(self, key, py::list()))) {
        py::object name = entry[py::str("name")];
        try {
            self.attr("_import_class")(prefix, name);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ImportError)) {
                throw;
            }
            bridge::raise_from(PyExc_ValueError,
                               std::string(kind) + " class '" + bridge::str(name) +
                                   "' not found. Please ensure it is correctly defined.",
                               error.value());
        }
    }
}

void validate_tests(py::object self) { check_names(self, "tests", kTests, "Test"); }

void validate_interpreters(py::object self) {
    check_names(self, "interpreters", kInterpreters, "Interpreter");
}

void validate_recommendations(py::object self) {
    py::object firewall = bridge::import_attr(
        "tamrix_helmsy.engine.anomaly_detection.data_firewall.data_firewall", "DataFirewall");
    py::list members = bridge::builtin("dir")(firewall);
    for (py::handle key : section(self, "recommendations", py::dict()).attr("keys")()) {
        if (!bridge::truthy(members.attr("__contains__")(key))) {
            bridge::raise_value_error("Recommendation function '" + bridge::str(key) +
                                      "' not found in DataFirewall class. Please ensure it is "
                                      "correctly defined.");
        }
    }
}

void validate_config(py::object self) {
    self.attr("validate_tests")();
    self.attr("validate_interpreters")();
    self.attr("validate_recommendations")();
}

void construct(py::object self, py::object path) {
    self.attr("config") = self.attr("_load_config")(path);
    self.attr("validate_config")();
}

py::dict initialize_tests(py::object self) {
    py::dict tests;
    for (py::handle entry :
         py::reinterpret_borrow<py::iterable>(section(self, "tests", py::list()))) {
        py::object name = entry[py::str("name")];
        py::object parameters = entry.attr("get")("parameters", py::dict());
        py::object cls = self.attr("_import_class")(kTests, name);
        if (!bridge::truthy(bridge::builtin("isinstance")(
                parameters, bridge::import_attr("collections.abc", "Mapping")))) {
            bridge::raise_type_error(bridge::str(name) +
                                     "() argument after ** must be a mapping, not " +
                                     bridge::str(py::type::of(parameters).attr("__name__")));
        }
        tests[name] = bridge::call(cls, py::tuple(), py::dict(parameters));
    }
    return tests;
}

// Whether the interpreter's initialiser takes the frame, read from its real signature.
bool takes_frame(py::handle cls) {
    py::object signature = bridge::import_attr("inspect", "signature")(cls.attr("__init__"));
    return bridge::truthy(signature.attr("parameters").attr("__contains__")("data"));
}

py::dict initialize_interpreters(py::object self, py::object data) {
    py::dict interpreters;
    for (py::handle entry :
         py::reinterpret_borrow<py::iterable>(section(self, "interpreters", py::list()))) {
        py::object name = entry[py::str("name")];
        py::object cls = self.attr("_import_class")(kInterpreters, name);
        interpreters[name] = takes_frame(cls) ? cls(data) : cls();
    }
    return interpreters;
}

py::dict mapping(py::object self) {
    py::dict result;
    for (py::handle entry :
         py::reinterpret_borrow<py::iterable>(section(self, "interpreters", py::list()))) {
        py::object name = entry[py::str("name")];
        if (bridge::truthy(entry.attr("__contains__")("test"))) {
            result[entry[py::str("test")]] = name;
        } else if (bridge::truthy(entry.attr("__contains__")("tests"))) {
            for (py::handle test : py::reinterpret_borrow<py::iterable>(entry[py::str("tests")])) {
                result[test] = name;
            }
        }
    }
    return result;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data firewall's YAML configuration";
    bridge::import_names(m, "typing", {"Any", "Dict"});
    m.attr("pd") = bridge::pandas();

    ClassDef("ConfigParser")
        .doc("Loads and checks a firewall configuration, then builds its tests, its interpreters "
             "and the mapping from test names to interpreter names")
        .method(Function("__init__", "self, config_path: str")
                    .doc("Load the YAML file at `config_path` into `config` and check every test, "
                         "interpreter and recommendation it names")
                    .impl(&construct))
        .method(Function("_load_config", "self, config_path: str")
                    .returns("Dict[str, Any]")
                    .doc("The document of the YAML file at `config_path`, read with the safe "
                         "loader")
                    .impl(&load_config))
        .method(Function("validate_config", "self")
                    .returns("None")
                    .doc("Check the tests, the interpreters and the recommendations, in order")
                    .impl(&validate_config))
        .method(Function("validate_tests", "self")
                    .returns("None")
                    .doc("Raise ValueError for the first test entry naming no known test class")
                    .impl(&validate_tests))
        .method(Function("validate_interpreters", "self")
                    .returns("None")
                    .doc("Raise ValueError for the first interpreter entry naming no known "
                         "interpreter class")
                    .impl(&validate_interpreters))
        .method(Function("validate_recommendations", "self")
                    .returns("None")
                    .doc("Raise ValueError for the first recommendation key that DataFirewall "
                         "does not have")
                    .impl(&validate_recommendations))
        .method(Function("initialize_tests", "self")
                    .returns("Dict[str, Any]")
                    .doc("Test name to a new test built with the entry's parameters, in "
                         "configuration order")
                    .impl(&initialize_tests))
        .method(Function("initialize_interpreters", "self, data: pd.DataFrame")
                    .returns("Dict[str, Any]")
                    .doc("Interpreter name to a new interpreter, given `data` when its "
                         "initialiser takes a frame, in configuration order")
                    .impl(&initialize_interpreters))
        .method(Function("get_test_interpreter_mapping", "self")
                    .returns("Dict[str, str]")
                    .doc("Test name to the name of the interpreter that reads its results")
                    .impl(&mapping))
        .method(Function("_import_class", "self, module_prefix: str, class_name: str")
                    .returns("Any")
                    .doc("The configurable class `class_name` from the scope `module_prefix` or "
                         "its test submodules; ImportError when none has it")
                    .impl(&import_class))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::data_firewall::config_parser
