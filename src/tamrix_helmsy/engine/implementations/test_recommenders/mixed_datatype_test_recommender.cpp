// tamrix_helmsy.engine.implementations.test_recommenders.mixed_datatype_test_recommender: the
// pool's mixed-data-type tests, chosen by column detectors run over a sample of the data.
#include <functional>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders::
    mixed_datatype_test_recommender {

using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

constexpr long long kSampleSize = 1000;
// One character class: hyphen, underscore, full stop, colon, bar, slash, backslash, semicolon,
// comma and the letter s (there is no whitespace class in it).
constexpr const char *kSeparators = R"([-_.:|/\\;,\\s])";
constexpr const char *kEmail = R"(^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$)";

bool is_object_column(py::handle column) {
    return py::bool_(column.attr("dtype").attr("__eq__")(py::str("object")));
}

using Rule = std::function<bool(py::handle column)>;

// The labels of the sample's columns that pass `rule`, in column order; object columns only
// unless `any_dtype`.
py::list columns_passing(py::handle sample, const Rule &rule, bool any_dtype = false) {
    py::list passing;
    for (py::handle label : sample.attr("columns")) {
        py::object column = sample[label];
        if ((any_dtype || is_object_column(column)) && rule(column)) {
            passing.append(label);
        }
    }
    return passing;
}

// A rule over the text accessor: a column whose values the accessor does not take for text
// raises AttributeError, and is left out.
Rule text_rule(std::function<bool(py::handle)> rule) {
    return [rule](py::handle column) {
        try {
            return rule(column.attr("str"));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_AttributeError)) {
                return false;
            }
            throw;
        }
    };
}

bool all(py::handle series) { return py::bool_(series.attr("all")()); }

// The pool tests whose metric_filter names `metric`, each bound to the state and `features`;
// the first only when `first_only`.
py::list tests_for_metric(py::handle self, py::handle state, const py::list &features,
                          const char *metric, bool first_only) {
    py::list result;
    if (py::len(features) == 0) {
        return result;
    }
    for (py::handle test : pool_tests(self, "MIXED_DATATYPES")) {
        if (!test.attr("parameters")["metric_filter"].contains(metric)) {
            continue;
        }
        result.append(test.attr("create_entity")(state, features));
        if (first_only) {
            break;
        }
    }
    return result;
}

py::list date_format_tests(py::handle self, py::handle state, py::handle features) {
    py::object datetime =
        bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "FeatureType")
            .attr("DATETIME");
    py::list result;
    for (py::handle test : pool_tests(self, "MIXED_DATATYPES")) {
        if (test.attr("feature_type").contains(datetime)) {
            result.append(test.attr("create_entity")(state, features));
        }
    }
    return result;
}

py::list datetime_tests(py::handle self, py::handle state, py::handle sample) {
    py::object to_datetime = bridge::import_attr("pandas", "to_datetime");
    py::object warnings = bridge::import_module("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    py::list features;
    try {
        warnings.attr("simplefilter")("action"_a = "ignore",
                                      "category"_a = bridge::builtin("UserWarning"));
        features = columns_passing(sample, [&](py::handle column) {
            return py::bool_(
                to_datetime(column, "errors"_a = "coerce").attr("notna")().attr("any")());
        });
    } catch (...) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    if (py::len(features) == 0) {
        return py::list();
    }
    return date_format_tests(self, state, features);
}

bool is_valid_uuid(py::handle value) {
    try {
        bridge::import_attr("uuid", "UUID")(py::str(value));
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            return false;
        }
        throw;
    }
}

py::list uuid_tests(py::handle self, py::handle state, py::handle sample) {
    py::list features = columns_passing(sample, [](py::handle column) {
        for (py::handle value : column) {
            if (!is_valid_uuid(value)) {
                return false;
            }
        }
        return true;
    });
    return tests_for_metric(self, state, features, "check_valid_uuid", true);
}

py::list numeric_tests(py::handle self, py::handle state, py::handle sample) {
    py::object to_numeric = bridge::import_attr("pandas", "to_numeric");
    py::list mixed, unique;
    for (py::handle label : sample.attr("columns")) {
        py::object column = sample[label];
        if (is_object_column(column) &&
            !py::bool_(to_numeric(column, "errors"_a = "coerce").attr("isna")().attr("any")())) {
            mixed.append(label);
        }
        try {
            if (py::bool_(column.attr("is_unique"))) {
                unique.append(label);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) {
                throw;
            }
        }
    }
    py::list result = tests_for_metric(self, state, mixed, "check_mixed_numbers_characters", false);
    result.attr("extend")(tests_for_metric(self, state, unique, "check_unique_integers", false));
    return result;
}

py::list capitalisation_tests(py::handle self, py::handle state, py::handle sample) {
    py::list features =
        columns_passing(sample, text_rule([](py::handle text) {
                            return all(text.attr("isupper")()) || all(text.attr("islower")());
                        }));
    return tests_for_metric(self, state, features, "check_mixed_capitalisation", true);
}

py::list separator_tests(py::handle self, py::handle state, py::handle sample) {
    py::list features = columns_passing(
        sample, text_rule([](py::handle text) { return all(text.attr("contains")(kSeparators)); }));
    return tests_for_metric(self, state, features, "different_separators_count", true);
}

py::list encoding_tests(py::handle self, py::handle state, py::handle sample) {
    py::list features = columns_passing(sample, [](py::handle) { return true; });
    return tests_for_metric(self, state, features, "check_utf_8_encoding", true);
}

py::list email_tests(py::handle self, py::handle state, py::handle sample) {
    py::list features = columns_passing(sample, text_rule([](py::handle text) {
                                            return all(text.attr("match")(kEmail, "na"_a = false));
                                        }));
    return tests_for_metric(self, state, features, "check_unique_emails", true);
}

py::object get_sample(py::handle state, py::handle seed) {
    py::object frame = state.attr("dataframe");
    if (static_cast<long long>(py::len(frame)) < kSampleSize) {
        return frame;
    }
    return frame.attr("sample")(kSampleSize, "random_state"_a = bridge::import_attr(
                                                 "numpy.random", "default_rng")("seed"_a = seed));
}

using Detector = py::list (*)(py::handle, py::handle, py::handle);

struct DetectorDef {
    const char *name;
    Detector detector;
    const char *doc;
};

const DetectorDef kDetectors[] = {
    {"_recommend_datetime_tests", &datetime_tests,
     "The date tests, for text columns in which at least one value reads as a date"},
    {"_recommend_uuid_test", &uuid_tests, "The UUID test, for text columns of UUIDs only"},
    {"_recommend_tests_for_numerics", &numeric_tests,
     "The tests of numbers held as text, then of columns of distinct values"},
    {"_recommend_mixed_capitalisation_test", &capitalisation_tests,
     "The capitalisation test, for text columns all in upper or all in lower case"},
    {"_recommend_separators_test", &separator_tests,
     "The separator test, for text columns whose every value holds a separator"},
    {"_recommend_encodings_tests", &encoding_tests, "The encoding test, for every text column"},
    {"_recommend_emails_tests", &email_tests,
     "The e-mail test, for text columns of e-mail addresses only"},
};

py::list recommend(py::object self, py::object state) {
    py::object sample = self.attr("_get_sample")(state);
    py::list result;
    for (const DetectorDef &d : kDetectors) {
        result.attr("extend")(self.attr(d.name)(state, sample));
    }
    return result;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommender for mixed data types";
    m.attr("pd") = bridge::import_module("pandas");
    ClassDef def = recommender_class(
        m, "MixedDatatypesTestRecommender",
        "A test recommender for columns that mix data types or hold structured text",
        "AbstractDataState", kDataParameters,
        "The mixed-data-type tests that the column detectors find for a sample of the state's "
        "data, detector by detector",
        &recommend);
    def.attr("input_state_sample_size", py::int_(kSampleSize))
        .method(Function("_get_sample", "self, state: AbstractDataState, seed: int = 42")
                    .returns("pd.DataFrame")
                    .doc("The state's frame, or a seeded sample of 1000 of its rows")
                    .impl([](py::object, py::object state, py::object seed) {
                        return get_sample(state, seed);
                    }))
        .method(Function("_get_date_format_tests",
                         "self, state: AbstractDataState, features: List[str]")
                    .returns("List[EntityTest]")
                    .doc("The pool's date tests bound to the state and the date columns")
                    .impl([](py::object self, py::object state, py::object features) {
                        return date_format_tests(self, state, features);
                    }));
    for (const DetectorDef &d : kDetectors) {
        Detector detector = d.detector;
        def.method(Function(d.name, "self, state: AbstractDataState, sample: pd.DataFrame")
                       .returns("List[EntityTest]")
                       .doc(d.doc)
                       .impl([detector](py::object self, py::object state, py::object sample) {
                           return detector(self, state, sample);
                       }));
    }
    def.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders.mixed_datatype_test_recommender",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::mixed_datatype_test_recommender
