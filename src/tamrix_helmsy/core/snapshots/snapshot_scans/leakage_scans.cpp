// tamrix_helmsy.core.snapshots.snapshot_scans.leakage_scans: the scans that measure every feature
// of a snapshot's dataset against the target, or against the protected attribute, on the
// training split, and report the features whose correlation is above a threshold.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/issues/leakage_issue_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::leakage_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

struct Kind {
    const char *keyword;
    const char *message;
};
// The measure kinds in the order every measure set keeps.
constexpr std::array<Kind, 4> kKinds = {{
    {"continuous_continuous_measure", "Unable to find continuous/continuous correlation measure"},
    {"categorical_categorical_measure",
     "Unable to find categorical/categorical correlation measure"},
    {"categorical_continuous_measure", "Unable to find categorical/continuous correlation measure"},
    {"binary_continuous_measure", "Unable to find binary/continuous correlation measure"},
}};
enum { ContCont, CatCat, CatCont, BinaryCont };

constexpr const char *kMeasureParams = "cls, continuous_continuous_measure: str = 'pearsons', "
                                       "categorical_categorical_measure: str = 'cramersv', "
                                       "categorical_continuous_measure: str = 'rankbiserial', "
                                       "binary_continuous_measure: str = 'pointbiserial'";

constexpr const char *kExecuteParams = "cls, *, snapshot, leakage_threshold: float = 0.9, "
                                       "continuous_continuous_measure: str = 'pearsons', "
                                       "categorical_categorical_measure: str = 'cramersv', "
                                       "categorical_continuous_measure: str = 'rankbiserial', "
                                       "binary_continuous_measure: str = 'pointbiserial', "
                                       "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT";

py::tuple validate_measures(py::list names) {
    py::list registered;
    py::object registry =
        bridge::import_attr("tamrix_helmsy.core.measures", "CORRELATION_MEASURES");
    for (py::handle measure : registry) {
        registered.append(measure.attr("__name__"));
    }
    py::tuple out(4);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        py::object name = names[i];
        if (!registered.contains(name)) {
            bridge::raise_value_error(std::string(kKinds[i].message) + " \"" + bridge::str(name) +
                                      "\"");
        }
        out[i] = registry[registered.attr("index")(name)];
    }
    return out;
}

// Whether the values hold exactly two distinct present values, whatever their type: "binary" is
// decided from the values.
bool two_valued(py::handle values) {
    std::optional<py::list> few = bridge::columns::few_values(bridge::columns::read(values), 2);
    return few && py::len(*few) == 2;
}

py::tuple measure_set(py::object measures) {
    py::tuple set = py::tuple(measures);
    if (py::len(set) != 4) {
        bridge::raise_value_error("Expected four correlation measures, got " +
                                  std::to_string(py::len(set)) + ".");
    }
    return set;
}

py::dict feature_target_measures(py::object snapshot, py::object measures, bool target_binary) {
    py::tuple set = measure_set(measures);
    py::object dataset = snapshot.attr("dataset");
    py::dict out;
    py::list categorical = py::list(dataset.attr("categorical_features"));
    const bool target_categorical = bridge::truthy(dataset.attr("target_categorical"));
    py::object target = dataset.attr("target_training");
    for (py::handle name : dataset.attr("feature_names")) {
        const bool is_categorical = categorical.contains(name);
        const bool binary = is_categorical && two_valued(dataset.attr("feature")(name));
        int kind;
        if (is_categorical) {
            kind = target_categorical ? CatCat : binary ? BinaryCont : CatCont;
        } else {
            kind = !target_categorical ? ContCont : target_binary ? BinaryCont : CatCont;
        }
        py::object feature = dataset.attr("feature_training")(name);
        py::tuple result = is_categorical ? set[kind](feature, target) : set[kind](target, feature);
        out[name] = py::make_tuple(result[0], result[1]);
    }
    return out;
}

// Whether the protected attribute takes exactly two values over all splits. It is counted from
// its own values: a protected attribute that is no feature has no categories listed.
bool protected_binary(py::object dataset) { return two_valued(dataset.attr("protected")); }

py::dict feature_protected_measures(py::dict g, py::object snapshot, py::object measures) {
    py::tuple set = measure_set(measures);
    py::dict out;
    py::object dataset = snapshot.attr("dataset");
    if (!py::isinstance(dataset, g["BiasDataset"])) {
        bridge::raise(PyExc_TypeError, "The snapshot dataset has no demographic data.");
    }
    const bool binary = protected_binary(dataset);
    py::list categorical = py::list(dataset.attr("categorical_features"));
    py::object protected_values = dataset.attr("protected_training");
    for (py::handle name : dataset.attr("feature_names")) {
        const int kind = bridge::truthy(dataset.attr("is_categorical_feature")(name)) ? CatCat
                         : binary                                                     ? BinaryCont
                                                                                      : CatCont;
        py::object feature = dataset.attr("feature_training")(name);
        py::tuple result = categorical.contains(name) ? set[kind](feature, protected_values)
                                                      : set[kind](protected_values, feature);
        out[name] = py::make_tuple(result[0], result[1]);
    }
    return out;
}

py::object test_correlation_measures(py::dict g, py::object cls, py::object calculated,
                                     py::object measures, py::object threshold, py::object limit) {
    py::object segment_builder = g["SegmentBuilder"]();
    py::object builder = g["IssueBuilder"]();
    segment_builder.attr("reset")();
    segment_builder.attr("add_name")("all");
    segment_builder.attr("add_business_rule")("all");
    segment_builder.attr("add_mask")(py::list());
    py::object segment = segment_builder.attr("build")();
    py::dict aggregates;
    py::list issues;
    py::str issue_name(bridge::str(cls.attr("get_issue_name")()) + "_issue");
    py::object absolute = bridge::builtin("abs");
    for (auto item : py::reinterpret_borrow<py::dict>(bridge::builtin("dict")(calculated))) {
        std::vector<py::object> pair = bridge::unpack(item.second, 2);
        py::object measure_name = pair[0], value = pair[1];
        if (!aggregates.contains(measure_name)) {
            aggregates[measure_name] = g["IssueAggregate"](
                "name"_a = issue_name, "threshold"_a = py::make_tuple(0, threshold),
                "measure"_a = measures[measure_name]);
        }
        py::object aggregate = aggregates[measure_name];
        if (bridge::compare(absolute(value), threshold, Py_GT)) {
            py::object issue =
                core::issues::leakage_issue(builder, issue_name, item.first, py::str("all"),
                                            threshold, measures[measure_name], value);
            aggregate.attr("add_issue_found")(issue);
            issues.append(issue);
        } else {
            aggregate.attr("add_issue_tested")();
        }
    }
    py::list segments, aggregate_list;
    segments.append(segment);
    for (auto item : aggregates) {
        aggregate_list.append(item.second);
    }
    py::object kept = issues[py::slice(py::int_(0), limit, py::none())];
    return g["ScanResult"]("segments"_a = segments, "issues"_a = kept,
                           "aggregate_issues"_a = aggregate_list, "metrics"_a = py::dict());
}

// The measure names of one call, in measure-set order, and the mapping from name to callable that
// the threshold test reads.
struct Resolved {
    py::tuple set;
    py::dict by_name;
};

Resolved resolve(py::object cls, const std::array<py::object, 4> &names) {
    py::dict kwargs;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        kwargs[kKinds[i].keyword] = names[i];
    }
    Resolved out;
    out.set = bridge::call(cls.attr("validate_correlation_measures"), py::tuple(), kwargs);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        out.by_name[names[i]] = out.set[i];
    }
    return out;
}

py::object run_leakage_scan(py::dict g, py::object cls, bool demographic, py::args a) {
    py::object snapshot = a[1], threshold = a[2], limit = a[7];
    std::array<py::object, 4> names = {a[3], a[4], a[5], a[6]};
    py::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    py::object dataset = snapshot.attr("dataset");
    py::dict calculated;
    if (demographic) {
        if (!py::isinstance(dataset, g["BiasDataset"])) {
            bridge::raise(PyExc_TypeError, "No demographic data present in snapshot dataset.");
        }
        Resolved resolved = resolve(cls, names);
        log.attr("info")("Calculating feature/protected feature correlations metricsfor dataset.");
        calculated = g["calculate_feature_protected_correlation_measures"](
            "snapshot"_a = snapshot, "measures"_a = resolved.set);
        log.attr("info")("Calculated feature/protected feature correlations metricsfor dataset " +
                         bridge::str(calculated) + ".");
        log.attr("info")("Completed scan execution.");
        return cls.attr("test_correlation_measures")(
            "calculated_measures"_a = calculated, "measures"_a = resolved.by_name,
            "leakage_threshold"_a = threshold, "issue_storage_limit"_a = limit);
    }
    Resolved resolved = resolve(cls, names);
    const bool target_binary = two_valued(dataset.attr("target"));
    log.attr("info")("Calculating feature/target correlations metrics for dataset.");
    calculated = g["calculate_feature_target_correlation_measures"](
        "snapshot"_a = snapshot, "measures"_a = resolved.set, "is_target_binary"_a = target_binary);
    log.attr("info")("Calculated feature/target correlations metrics for dataset " +
                     bridge::str(calculated));
    log.attr("info")("Completed scan execution.");
    return cls.attr("test_correlation_measures")(
        "calculated_measures"_a = calculated, "measures"_a = resolved.by_name,
        "leakage_threshold"_a = threshold, "issue_storage_limit"_a = limit);
}

struct Concrete {
    const char *cls;
    const char *scan_name;
    const char *doc;
    const char *description;
    const char *stem;
    bool demographic;
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scans for target and demographic leakage";
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Dict", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.config", {"use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues",
                         {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.measures", {"MeasureCallback"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                         {"ScanResult"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
    py::dict g = m.attr("__dict__");
    py::object classmethod = bridge::builtin("classmethod");
    py::object abstractmethod = bridge::import_attr("abc", "abstractmethod");

    bridge::def(m, Function("calculate_feature_target_correlation_measures",
                            "snapshot, measures, *, is_target_binary: bool")
                       .returns("Dict[str, Tuple[str, float]]")
                       .doc("Per feature, the (measure name, value) of its correlation with the "
                            "target on the training split.")
                       .impl([](py::object snapshot, py::object measures, py::object binary) {
                           return feature_target_measures(snapshot, measures,
                                                          bridge::truthy(binary));
                       }));
    bridge::def(m,
                Function("calculate_feature_protected_correlation_measures", "snapshot, measures")
                    .returns("Dict[str, Tuple[str, float]]")
                    .doc("Per feature, the (measure name, value) of its correlation with the "
                         "protected attribute on the training split.")
                    .impl([g](py::object snapshot, py::object measures) {
                        return feature_protected_measures(g, snapshot, measures);
                    }));

    ClassDef("AbstractSnapshotLeakageScan")
        .bases("AbstractSnapshotScan")
        .doc("Base of the leakage scans: measure names resolved, correlations tested against a "
             "threshold.")
        .classmethod(
            Function("validate_correlation_measures", kMeasureParams)
                .returns("Tuple[MeasureCallback, MeasureCallback, MeasureCallback, "
                         "MeasureCallback]")
                .doc("The registered correlation measures of the four names.")
                .impl([](py::object, py::object a, py::object b, py::object c, py::object d) {
                    py::list names;
                    for (py::object name : {a, b, c, d}) {
                        names.append(name);
                    }
                    return validate_measures(names);
                }))
        .decorated(Function("get_issue_name", "cls")
                       .returns("str")
                       .doc("The stem of the scan's issue names ('target_leakage' or "
                            "'demographic_leakage').")
                       .impl([](py::object) { return py::none(); }),
                   {abstractmethod, classmethod})
        .classmethod(Function("test_correlation_measures",
                              "cls, calculated_measures, measures, leakage_threshold: float = 0.9, "
                              "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
                         .returns("ScanResult")
                         .doc("One issue per feature whose absolute correlation is above the "
                              "threshold, one aggregate per measure used.")
                         .impl([g](py::object cls, py::object calculated, py::object measures,
                                   py::object threshold, py::object limit) {
                             return test_correlation_measures(g, cls, calculated, measures,
                                                              threshold, limit);
                         }))
        .build(m);

    const Concrete concrete[] = {
        {"TargetLeakageScan", "scan_target_leakage", "Class for target leakage snapshot scans.",
         "Scan for target leakage issues. This scans for leakage issue  i.e. where a feature is "
         "highly correlated to the target in the dataset.",
         "target_leakage", false},
        {"DemographicLeakageScan", "scan_demographic_leakage",
         "Class for demographic leakage snapshot scans.",
         "Scan for demographic leakage issues. This scans for leakage issue  i.e. where a feature "
         "is highly correlated to the protected features in the dataset.",
         "demographic_leakage", true},
    };
    for (const Concrete &c : concrete) {
        py::object configured = m.attr("use_config_section_for_missing_args")(c.scan_name);
        const bool demographic = c.demographic;
        const std::string description = c.description, stem = c.stem;
        ClassDef(c.cls)
            .bases("AbstractSnapshotLeakageScan")
            .doc(c.doc)
            .attr("SCAN_NAME", py::str(c.scan_name))
            .attr("log", m.attr("logging").attr("getLogger")(c.scan_name))
            .decorated(Function("execute", kExecuteParams)
                           .returns("ScanResult")
                           .impl([g, demographic](py::args a) {
                               return run_leakage_scan(g, a[0], demographic, a);
                           }),
                       {configured, classmethod})
            .classmethod(abstract_scan::scan_type_method(g, "LEAKAGE_SOURCES"))
            .classmethod(abstract_scan::scan_name_method())
            .classmethod(abstract_scan::description_method(description))
            .classmethod(Function("get_issue_name", "cls").returns("str").impl([stem](py::object) {
                return py::str(stem);
            }))
            .classmethod(Function("get_scan_parameters", "cls")
                             .returns("Dict[str, Any]")
                             .impl([](py::object) {
                                 return py::dict("leakage_threshold"_a = 0.9,
                                                 "continuous_continuous_measure"_a = "pearsons",
                                                 "categorical_categorical_measure"_a = "cramersv",
                                                 "categorical_continuous_measure"_a =
                                                     "rankbiserial",
                                                 "binary_continuous_measure"_a = "pointbiserial");
                             }))
            .build(m);
    }
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.leakage_scans", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::leakage_scans
