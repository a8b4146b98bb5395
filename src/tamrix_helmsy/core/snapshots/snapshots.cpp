// tamrix_helmsy.core.snapshots.snapshots: the snapshot a user scans, and the per-project manager
// that creates and finds snapshots.
//
// A new snapshot announces itself on the event bus while it is being built; the database
// handlers store it and hand back its key before the constructor returns. Snapshots rebuilt
// from a stored record (or a JSON form with a key) are never announced again and carry no data
// or model.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/docs.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/rca_search_internal.hpp"
#include "tamrix_helmsy/core/snapshots/pipeline_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_common_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshots {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr std::size_t kMaxSignificantFeatures = 20;

// The user's entry point: help(project.snapshots.create) explains it.
constexpr const char *kCreateDoc =
    R"(Create a new snapshot of this project; the snapshot-created event stores it.

Parameters
----------
name : str
    The snapshot's name, unique within the project by convention.
dataset : AbstractDataset
    The dataset the snapshot is taken of (the base dataset), e.g. from
    SimpleDatasetBuilder.dataset.
model : BaseModel
    The model, in one of the library's wrappers (Model(model_fitted=estimator)), or None when
    the dataset carries the model's predictions.
comparison_dataset : AbstractDataset, optional
    A second dataset to compare with the base dataset (drift and data-change scans).
generate_data_profiles : bool, default False
    Store the data profiles of the datasets with the snapshot.
enable_significance_calculation : bool, default False
    Rank the features by permutation importance; the drift scans then measure the most
    significant ones.
pipeline_id, pipeline_run_id : str, optional
    The pipeline and run the snapshot belongs to; by default those made current by
    tamrix_pipeline_details.
**params
    Further fields of the snapshot: bias_params, stage, status, store or
    significant_features.

Returns
-------
Snapshot
    The new snapshot, stored in the library database; run its scan_* methods.
)";

// Docstrings of the scan methods -------------------------------------------------------------
//
// Every scan method explains its parameters and the tables it returns in numpydoc form, so that
// help(snapshot.scan_x) teaches a new user. A parameter is described by the entry
// "method:parameter" of this table, else by the entry of its name.
const std::map<std::string, std::string> &parameter_descriptions() {
    static const std::map<std::string, std::string> table = {
        {"thresholds", "Mapping of a metric or measure name to its (lower, upper) threshold "
                       "interval; a name left out, or None for all, takes its default interval."},
        {"scan_bias_metrics:thresholds",
         "Mapping of a fairness metric name to its (lower, upper) threshold interval, for "
         "example {'equal_opportunity': (0.0, 0.2)}."},
        {"ignore_lower_threshold", "Report no value below the lower end of its interval."},
        {"ignore_upper_threshold", "Report no value above the upper end of its interval."},
        {"metric_filter", "Names of the metrics to test; None tests every metric of the scan."},
        {"positive_outcome_label", "The label value of the positive outcome."},
        {"negative_outcome_label", "The label value of the negative outcome."},
        {"positive_outcome_class", "The label value of the positive outcome."},
        {"negative_outcome_class", "The label value of the negative outcome."},
        {"issue_storage_limit", "The most issues kept in the result and the scan's record."},
        {"features", "Names of the features to scan; None scans every feature."},
        {"scan_drift_metrics:features",
         "Names of the features to measure; None measures the snapshot's significant features "
         "when it has them, else every feature that both datasets hold."},
        {"scan_drift_metrics_rca:features",
         "Names of the features to search; None searches the snapshot's significant features "
         "when it has them, else every feature."},
        {"scan_concept_drift_metrics_rca:features",
         "Names of the features to search; None searches the snapshot's significant features "
         "when it has them, else every feature."},
        {"drift_measures", "Names of the drift measures to use (psi, jensen_shannon, "
                           "kolmogorov_smirnov or measures you registered); None uses all."},
        {"concept_drift_measures",
         "Names of the concept drift measures to use (earth_mover_distance, "
         "jensen_shannon_distance, kl_divergence or measures you registered); None uses all."},
        {"number_of_bins", "The number of bins a continuous feature is divided into."},
        {"kwargs", "Further keywords, handed to every drift measure (for example number_of_bins "
                   "and bucket_type of the binning measures). A keyword that nothing on the "
                   "scan's road takes raises TypeError before the scan starts."},
        {"scan_accuracy_metrics:kwargs",
         "Accepted for compatibility: no further keyword reaches the accuracy scan, so any "
         "keyword raises TypeError naming the accepted ones."},
        {"scan_concept_drift_metrics:kwargs",
         "Accepted for compatibility: no further keyword reaches the concept drift measures, so "
         "any keyword raises TypeError naming the accepted ones."},
        {"scan_drift_metrics_rca:kwargs",
         "Further keywords for the root-cause pipeline and its drift measures (for example "
         "number_of_bins); a keyword that none of them takes raises TypeError."},
        {"scan_concept_drift_metrics_rca:kwargs",
         "Further keywords for the root-cause pipeline and its measures; a keyword that none "
         "of them takes raises TypeError."},
        {"leakage_threshold", "The correlation from which a feature counts as leaking."},
        {"continuous_continuous_measure",
         "Correlation measure of two continuous columns (by name, e.g. 'pearsons')."},
        {"categorical_categorical_measure",
         "Correlation measure of two categorical columns (by name, e.g. 'cramersv')."},
        {"categorical_continuous_measure",
         "Correlation measure of a categorical and a continuous column (e.g. 'rankbiserial')."},
        {"binary_continuous_measure",
         "Correlation measure of a two-valued and a continuous column (e.g. 'pointbiserial')."},
        {"scan_sparsity:threshold", "The share of empty values from which a column is sparse."},
        {"scan_outliers:threshold", "The z-score beyond which a value is an outlier."},
        {"scan_missing_data:threshold",
         "The share of missing values above which a feature is reported."},
        {"minimum_segment_size",
         "The fewest rows a segment may have; None derives it from the number of rows."},
        {"find_most_granular",
         "Keep splitting segments that already cross their threshold, to find the smallest."},
        {"encoders", "Mapping of a categorical feature name to the LabelEncoder that encoded it, "
                     "so segments show the original labels."},
        {"rca_search_features", "Names of the features segments may be split on; None for all."},
        {"auto", "Find the segments automatically (clustering) instead of by the features."},
        {"nr_groups", "The number of groups the rows are divided into."},
        {"orderings", "Pairs (greater, lesser) of columns whose values must keep that order."},
        {"filter_ids", "Id features whose missing values are reported."},
        {"search_for_missing_features",
         "Report features of the base dataset that the comparison dataset lacks."},
        {"search_for_unknown_features",
         "Report features of the comparison dataset that the base dataset lacks."},
        {"identical_feature_filter", "Features checked for identical values in both datasets."},
        {"missing_category_feature_filter", "Features checked for categories that went missing."},
        {"unknown_category_feature_filter", "Features checked for categories never seen before."},
        {"range_feature_filter", "Features checked for values beyond the base dataset's range."},
        {"duplicate_features_subset", "Features compared to find duplicate rows; None for all."},
        {"validator", "A Great Expectations validator whose expectations are checked."},
        {"context", "A Great Expectations data context holding the suite `suite_name`."},
        {"suite_name", "The name of the expectation suite in `context`."},
        {"results", "The results of a checkpoint run to report instead of validating."},
        {"json_suite", "Expectations as a list of JSON mappings."},
        {"snapshot", "The snapshot whose data profile gives the expectations."},
        {"group_by", "A column whose values divide the rows into groups profiled apart."},
        {"margin", "The allowed relative difference from the profiled values."},
        {"margin_per_field", "A margin of its own for some features, by feature name."},
        {"scan_fingerprints:margin",
         "The similarity every compared summary must reach (0.99: within 1%)."},
        {"other", "The snapshot whose data this snapshot's data is compared with."},
        {"grouping", "How the other snapshot's data may be grouped to match this one's."},
        {"metrics", "Names of the summaries compared; None for all that apply."},
    };
    return table;
}

constexpr const char *kScanTablesDoc = R"(segments : pandas.DataFrame
    One row per segment the scan looked at (a Segment): name, business_rule, mask, tags,
    is_global, number_of_samples, total_number_of_samples, raw_business_rule and
    parent_segment_business_rule.
issues : pandas.DataFrame
    One row per issue found (an Issue): name, feature, segment, the measure or metric with its
    value (measure, measure_value, metric, metric_value), threshold, value, record and the
    explanations error_overview, impact_analysis, recommended_actions and potential_causes.
aggregate_issues : pandas.DataFrame
    One row per kind of issue (an IssueAggregate): name, metric or measure, features,
    segments, total_issues_tested, issues_found and threshold.
)";

// Gives every scan method of `cls` (a name that starts with "scan_" or ends with "_scan") its
// numpydoc docstring: the summary it was declared with, its parameters and the three tables.
void document_scan_methods(py::object cls) {
    const auto &table = parameter_descriptions();
    for (auto item : py::dict(cls.attr("__dict__"))) {
        const std::string method = bridge::str(item.first);
        const bool scan = method.rfind("scan_", 0) == 0 ||
                          (method.size() > 5 && method.compare(method.size() - 5, 5, "_scan") == 0);
        if (!scan || !PyFunction_Check(item.second.ptr())) {
            continue;
        }
        py::object summary = item.second.attr("__doc__");
        bridge::document(
            item.second, summary.is_none() ? method : bridge::str(summary),
            [&](const std::string &name) {
                auto found = table.find(method + ":" + name);
                if (found == table.end()) {
                    found = table.find(name);
                }
                return found == table.end() ? std::string() : found->second;
            },
            kScanTablesDoc);
    }
}

// Stored feature text -> list of names. The names are kept as they are: an empty or missing
// text gives one empty name, a leading blank stays.
py::list split_features(py::handle text) {
    py::object value = py::reinterpret_borrow<py::object>(text);
    py::str joined = (value.is_none() || !py::bool_(value)) ? py::str("") : py::str(value);
    return joined.attr("split")(",");
}

py::object db_session() {
    return bridge::import_attr("tamrix_helmsy.core.db.models.session", "get_session")();
}

py::object snapshot_record_class() {
    return bridge::import_attr("tamrix_helmsy.core.db.models.snapshot", "Snapshot");
}

// The stored record of a project that is live: it exists and is not marked deleted. Snapshots
// are only created under such a project, so no snapshot row points at nothing.
void require_live_project(py::handle project) {
    py::object project_id = project.attr("id");
    if (project_id.is_none()) {
        bridge::raise_value_error(
            "The project has no stored record: open or create it with tamrix_helmsy.core.projects "
            "before creating snapshots in it.");
    }
    py::object record_class =
        bridge::import_attr("tamrix_helmsy.core.db.models.project", "Project");
    py::object record = db_session().attr("get")(record_class, project_id);
    if (record.is_none()) {
        bridge::raise_value_error("Unknown project id '" + bridge::str(project_id) + "'.");
    }
    if (py::bool_(record.attr("deleted"))) {
        bridge::raise_value_error("The project '" + bridge::str(record.attr("name")) + "' (id '" +
                                  bridge::str(project_id) + "') was deleted.");
    }
}

// A new snapshot's model is one of the library's model wrappers (or none). A bare estimator
// would only fail later, deep in the database handlers, for want of a label.
void check_model(py::object model) {
    if (model.is_none() ||
        py::isinstance(model, bridge::import_attr("tamrix_helmsy.core.models", "BaseModel"))) {
        return;
    }
    bridge::raise(PyExc_TypeError,
                  "The model of a snapshot must be a tamrix_helmsy model wrapper, got " +
                      bridge::str(py::type::of(model).attr("__name__")) +
                      ": wrap a fitted estimator as Model(model_fitted=estimator), with Model "
                      "from tamrix_helmsy.core.models.");
}

// The snapshot's thin scan methods: each binds its parameters (the argument configuration
// fills what the caller left out), then runs one scan class's `scan` with the snapshot and
// every parameter by name. The class is resolved when the method runs, so a scan whose module
// is not part of this build yet is reported as such instead of breaking the snapshot module.
enum class Extras { Refused, Dropped, Passed };

struct ScanMethod {
    const char *name;
    const char *module; // under tamrix_helmsy.core.snapshots.snapshot_scans
    const char *scan_class;
    const char *parameters;
    Extras extras;
    const char *doc;
};

py::object resolve_scan(const ScanMethod &method) {
    const std::string module =
        std::string("tamrix_helmsy.core.snapshots.snapshot_scans.") + method.module;
    py::object found = bridge::import_attr("importlib.util", "find_spec")(module);
    if (found.is_none()) {
        bridge::raise(PyExc_NotImplementedError,
                      std::string("The ") + method.scan_class + " scan run by " + method.name +
                          "() is not available yet in this version of tamrix_helmsy.");
    }
    return bridge::import_attr(module.c_str(), method.scan_class);
}

// The settings a method hands to its scan: its parameters after `self`, without `**kwargs`.
std::vector<std::string> setting_names(const ScanMethod &method) {
    std::vector<std::string> names = bridge::parameter_names(method.parameters);
    names.erase(names.begin());
    if (method.extras != Extras::Refused) {
        names.pop_back();
    }
    return names;
}

// Further keywords ----------------------------------------------------------------------------
//
// A scan method that takes further keywords hands them on along its road: to the drift measures,
// to a root-cause pipeline and its framework. A keyword that nothing on the road names (a
// misspelt parameter, most often) would be dropped silently or fail deep inside the scan, so it
// is refused before the scan starts, naming the method's parameters and what the road accepts.
// Keywords that the road sets itself are left to the error it gives for a doubled keyword.

struct KeywordRoad {
    std::vector<std::string> accepted; // in the order first seen
    bool open = false;                 // a user's callable takes any keyword
    std::vector<std::string> reserved;

    bool takes(const std::string &name) const {
        return open || std::find(accepted.begin(), accepted.end(), name) != accepted.end() ||
               std::find(reserved.begin(), reserved.end(), name) != reserved.end();
    }
};

// The keywords `callable` takes by name, after its first `samples` positional parameters. A
// catch-all parameter of a callable that is not the library's own opens the road to any keyword;
// the library's own catch-alls only hand keywords on, or drop them.
void accept_parameters(KeywordRoad &road, py::handle callable, std::size_t samples = 0) {
    py::object inspect = bridge::import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object owner = py::getattr(callable, "__module__", py::none());
    const bool own = !owner.is_none() && bridge::str(owner).rfind("tamrix_helmsy.", 0) == 0;
    py::object signature;
    try {
        signature = inspect.attr("signature")(callable);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) {
            throw;
        }
        road.open = true; // nothing to read: let the callable decide
        return;
    }
    std::size_t position = 0;
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        py::object kind = p.attr("kind");
        if (kind.equal(parameter.attr("VAR_POSITIONAL")) ||
            kind.equal(parameter.attr("VAR_KEYWORD"))) {
            road.open = road.open || !own;
            continue;
        }
        const bool positional = kind.equal(parameter.attr("POSITIONAL_ONLY")) ||
                                kind.equal(parameter.attr("POSITIONAL_OR_KEYWORD"));
        if (positional && position++ < samples) {
            continue;
        }
        const std::string name = bridge::str(p.attr("name"));
        if (!kind.equal(parameter.attr("POSITIONAL_ONLY")) &&
            std::find(road.accepted.begin(), road.accepted.end(), name) == road.accepted.end()) {
            road.accepted.push_back(name);
        }
    }
}

// The constructors of a class and of its bases of the library, each after its `self`.
void accept_constructors(KeywordRoad &road, py::handle cls) {
    for (py::handle klass : cls.attr("__mro__")) {
        py::dict own(klass.attr("__dict__"));
        py::object owner = py::getattr(klass, "__module__", py::none());
        if (!own.contains("__init__") || owner.is_none() ||
            bridge::str(owner).rfind("tamrix_helmsy.", 0) != 0) {
            continue;
        }
        accept_parameters(road, own["__init__"], 1);
    }
}

// The drift measures get the two samples first; the measures that bin their samples are handed
// the histogram's options as well.
void accept_drift_measures(KeywordRoad &road, py::list measures) {
    for (py::handle measure : measures) {
        accept_parameters(road, measure, 2);
    }
    accept_parameters(road,
                      bridge::import_attr("tamrix_helmsy.core.measures.drift_measures",
                                          "created_expected_new_histogram"),
                      2);
}

std::string joined(const std::vector<std::string> &names, const std::string &quote = "") {
    std::string out;
    for (const std::string &name : names) {
        out += (out.empty() ? "" : ", ") + quote + name + quote;
    }
    return out;
}

void refuse_unaccepted(const std::string &method, const std::vector<std::string> &parameters,
                       py::handle extras, const KeywordRoad &road, const std::string &road_name) {
    std::vector<std::string> unknown;
    for (auto item : py::reinterpret_borrow<py::dict>(extras)) {
        const std::string name = bridge::str(item.first);
        if (!road.takes(name)) {
            unknown.push_back(name);
        }
    }
    if (unknown.empty()) {
        return;
    }
    std::vector<std::string> taken; // what the road takes, less what it sets itself
    for (const std::string &name : road.accepted) {
        if (std::find(road.reserved.begin(), road.reserved.end(), name) == road.reserved.end()) {
            taken.push_back(name);
        }
    }
    std::string message = method + "() got " +
                          (unknown.size() == 1 ? "an unexpected keyword argument "
                                               : "unexpected keyword arguments ") +
                          joined(unknown, "'") + ". It takes " + joined(parameters);
    message += taken.empty() ? std::string(", and no further keyword reaches its scan.")
                             : "; further keywords reach " + road_name + ", which take " +
                                   joined(taken) + ".";
    bridge::raise_type_error(message);
}

// The registered drift measures named in `names` (all for None), as the drift scans select them.
py::list chosen_measures(const char *registry, py::object names) {
    py::list chosen;
    py::object all = bridge::import_attr("tamrix_helmsy.core.measures", registry);
    for (py::handle measure : py::list(all)) {
        if (names.is_none() ||
            bridge::truthy(names.attr("__contains__")(measure.attr("__name__")))) {
            chosen.append(measure);
        }
    }
    return chosen;
}

// What the further keywords of a scan method of the table reach: the chosen measures of the
// feature and target drift scans; nothing for the others (the accuracy scan drops them, the
// concept drift scan's calculation ignores them).
KeywordRoad scan_method_road(const ScanMethod &method, const std::vector<std::string> &names,
                             py::args a) {
    KeywordRoad road;
    const std::string name = method.name;
    if (name == "scan_drift_metrics" || name == "scan_target_drift_metrics") {
        const auto at = std::find(names.begin(), names.end(), "drift_measures") - names.begin();
        accept_drift_measures(road, chosen_measures("DRIFT_MEASURES", a[at + 1]));
        road.reserved = {"is_categorical", "breakpoints", "drift_functions", "log"};
    } else if (name == "scan_concept_drift_metrics") {
        road.reserved = {"drift_functions", "log"};
    }
    return road;
}

py::object run_scan_method(const ScanMethod &method, const std::vector<std::string> &names,
                           py::args a) {
    py::dict kwargs;
    kwargs["snapshot"] = a[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
        kwargs[py::str(names[i])] = a[i + 1];
    }
    if (method.extras == Extras::Passed) {
        py::dict extras = a[names.size() + 1];
        add_keywords(kwargs, extras, std::string(method.scan_class) + ".scan");
    }
    if (method.extras != Extras::Refused) {
        refuse_unaccepted(method.name, names, a[names.size() + 1],
                          scan_method_road(method, names, a), "its measures");
    }
    py::object scan = resolve_scan(method).attr("scan");
    return bridge::call(scan, py::tuple(), kwargs);
}

const std::vector<ScanMethod> &scan_methods() {
    static const std::vector<ScanMethod> methods = {
        {"scan_accuracy_metrics", "accuracy_scans", "AccuracyMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
         "metric_filter: Optional[List[str]] = None, positive_outcome_label: int = 1, "
         "negative_outcome_label: int = 0, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
         "**kwargs",
         Extras::Dropped, "Test the accuracy metrics of the validation split against thresholds."},
        {"scan_bias_metrics", "bias_metrics_scans", "BiasMetricScan",
         "self, thresholds: Dict[str, Tuple[float, float]], ignore_lower_threshold: bool = True, "
         "ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused, "Test the fairness metrics of the validation split against thresholds."},
        {"scan_drift_metrics", "drift_metrics_scan", "DriftMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: Optional[bool] = "
         "None, "
         "ignore_upper_threshold: Optional[bool] = None, features: Optional[List[str]] = None, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs",
         Extras::Passed, "Measure the drift of every feature against the comparison dataset."},
        {"scan_target_drift_metrics", "drift_metrics_scan", "TargetDriftMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: Optional[bool] = "
         "None, "
         "ignore_upper_threshold: Optional[bool] = None, issue_storage_limit: int = "
         "DEFAULT_ISSUE_LIMIT, "
         "**kwargs",
         Extras::Passed, "Measure the drift of the target against the comparison dataset."},
        {"scan_concept_drift_metrics", "concept_drift_metrics_scan", "ConceptDriftMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "concept_drift_measures: Optional[List[str]] = None, "
         "ignore_lower_threshold: Optional[bool] = None, "
         "ignore_upper_threshold: Optional[bool] = None, "
         "number_of_bins: int = 10, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs",
         Extras::Passed,
         "Measure the drift of the target within each category or bin of every feature."},
        {"scan_target_leakage", "leakage_scans", "TargetLeakageScan",
         "self, leakage_threshold: float = 0.9, continuous_continuous_measure: str = 'pearsons', "
         "categorical_categorical_measure: str = 'cramersv', "
         "categorical_continuous_measure: str = 'rankbiserial', "
         "binary_continuous_measure: str = 'pointbiserial', "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused, "Find the features that correlate too strongly with the target."},
        {"scan_demographic_leakage", "leakage_scans", "DemographicLeakageScan",
         "self, leakage_threshold: float = 0.9, continuous_continuous_measure: str = 'pearsons', "
         "categorical_categorical_measure: str = 'cramersv', "
         "categorical_continuous_measure: str = 'rankbiserial', "
         "binary_continuous_measure: str = 'pointbiserial', "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused,
         "Find the features that correlate too strongly with the protected attribute."},
        {"scan_sparsity", "sparsity_scans", "SparsityScan", "self, threshold: float = 0.9",
         Extras::Refused, "Find the sparse columns of the base dataset."},
        {"scan_outliers", "outlier_scans", "OutlierScan",
         "self, threshold: float = 3.0, features: Optional[List[str]] = None", Extras::Refused,
         "Find the z-score outliers of the base dataset."},
        {"scan_missing_data", "missing_data_scans", "MissingDataScan",
         "self, threshold: float = 0.9, features: Optional[List[str]] = None", Extras::Refused,
         "Find the columns of the base dataset with too many missing values."},
        {"unknown_missing_categories_scan", "missing_unknown_feature_scan",
         "MissingUnknownFeatureCategoryScan", "self, features: Optional[List[str]] = None",
         Extras::Refused, "Find categories missing from, or unknown to, the comparison dataset."},
        {"scan_distribution_change", "distribution_change_snapshot", "DistributionChangeMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
         "metric_filter: Optional[List[str]] = None, features: Optional[List[str]] = None, "
         "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused,
         "Test whether each feature's distribution changed against the comparison dataset."},
        {"scan_categorical_data_metrics", "categorical_data_metrics_scan",
         "CategoricalDataMetricsScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
         "metric_filter: Optional[List[str]] = None, features: Optional[List[str]] = None, "
         "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused, "Test the categorical data metrics of every feature."},
        {"scan_mixed_datatypes", "mixed_datatypes_scan", "MixedDatatypesMetricScan",
         "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
         "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
         "metric_filter: Optional[List[str]] = None, features: Optional[List[str]] = None, "
         "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused, "Test the mixed data type metrics of every feature."},
        {"scan_duplicate_rows", "duplicate_row_scans", "DatasetDuplicateRowScan",
         "self, features: Optional[List[str]] = None, "
         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
         Extras::Refused, "Find the groups of duplicate rows of the base dataset."},
    };
    return methods;
}

void add_scan_methods(ClassDef &def, py::object configured) {
    for (const ScanMethod &method : scan_methods()) {
        def.decorated(Function(method.name, method.parameters)
                          .returns("ScanResult")
                          .doc(method.doc)
                          .impl([&method, names = setting_names(method)](py::args a) {
                              return run_scan_method(method, names, a);
                          }),
                      {configured});
    }
}

} // namespace

// The bracket of the scans that run one pipeline themselves: the scan is announced (the
// database handler answers with the stored scan record), the pipeline that `build` makes is run,
// and the finished scan is recorded with the pipeline and, given a `scan_function`, the
// arguments in use; the pipeline's segments, issues and aggregate issues come back as three data
// frames. A failure after the announcement is recorded as the scan's failure, with its error,
// before it goes on to the caller, so no stored scan is left looking as if it were still running.
py::object run_pipeline_scan(py::dict g, py::object snapshot, py::object kind,
                             py::object scan_function, const std::function<py::object()> &build) {
    py::dict scan_ref;
    py::object events = g["Events"];
    g["handle_event"](events.attr("SCAN_STARTED"), snapshot, scan_ref, kind);
    py::object scan_record = scan_ref["scan"];
    py::object pipeline;
    try {
        pipeline = build();
        pipeline.attr("run")();
    } catch (py::error_already_set &error) {
        snapshot_scans::abstract_scan::record_failure(snapshot, scan_record, error, scan_function);
        throw;
    }
    py::list pipelines;
    pipelines.append(pipeline);
    if (scan_function.is_none()) {
        g["handle_event"](events.attr("SCAN_FINISHED"), snapshot, scan_record, pipelines);
    } else {
        g["handle_event"](events.attr("SCAN_FINISHED"), snapshot, scan_record, pipelines,
                          scan_function);
    }
    return g["output_to_dataframe"](py::make_tuple(pipeline.attr("get_segments")(),
                                                   pipeline.attr("get_issues_output")(),
                                                   pipeline.attr("get_aggregate_issues")()));
}

namespace {

// Scans of the data itself: the pipeline is built first (a call it refuses leaves no scan
// record), then run as one scan of the data-issue kind.
py::object run_data_scan(py::dict g, py::object snapshot, py::object pipeline,
                         py::object scan_function) {
    return run_pipeline_scan(g, snapshot, g["SnapshotScanType"].attr("DATA_ISSUES"), scan_function,
                             [&] { return pipeline; });
}

// scan_fingerprints: the other snapshot's frame is the reference the pipeline compares this
// snapshot's frame with. Both frames are made and checked before the scan is announced, so a
// refused call leaves no scan behind.
py::object scan_fingerprints(py::dict g, py::object self, py::object other, py::object margin,
                             py::object margin_per_field, py::object grouping, py::object metrics) {
    for (auto [snapshot, which] : {std::pair{other, "other"}, std::pair{self, "base"}}) {
        if (!py::hasattr(snapshot, "dataset") || snapshot.attr("dataset").is_none()) {
            bridge::raise_value_error(
                std::string("scan_fingerprints needs a dataset on both snapshots, and the ") +
                which +
                " snapshot has none: a snapshot read back from the database carries no data.");
        }
    }
    py::object frame = bridge::import_attr("pandas", "DataFrame");
    py::object first = other.attr("dataset").attr("to_dataframe")();
    py::object second = self.attr("dataset").attr("to_dataframe")();
    if (!py::type::of(first).is(frame)) {
        bridge::raise_value_error("Unable convert other snapshot dataset into a pandas dataframe.");
    }
    if (!py::type::of(second).is(frame)) {
        bridge::raise_value_error("Unable convert base snapshot dataset into a pandas dataframe.");
    }
    if (margin_per_field.is_none()) {
        margin_per_field = py::dict();
    }
    py::object pipeline = bridge::import_attr("tamrix_helmsy.core.pipelines.fingerprint",
                                              "FingerprintPipeline")(
        "df1"_a = first, "df2"_a = second, "margin"_a = margin,
        "margin_per_field"_a = margin_per_field, "grouping"_a = grouping, "metrics"_a = metrics);
    return run_data_scan(g, self, pipeline, py::str("scan_fingerprints"));
}

void add_data_scan_methods(ClassDef &def, py::object configured, py::dict g) {
    const char *data_issue_options =
        "self, orderings: Optional[List[Tuple[str, str]]] = None, "
        "filter_ids: Optional[List[str]] = None, search_for_missing_features: bool = True, "
        "search_for_unknown_features: bool = True, "
        "identical_feature_filter: Optional[List[str]] = None, "
        "missing_category_feature_filter: Optional[List[str]] = None, "
        "unknown_category_feature_filter: Optional[List[str]] = None, "
        "range_feature_filter: Optional[List[str]] = None, "
        "duplicate_features_subset: Optional[List[str]] = None, "
        "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT";
    def.decorated(
        Function("scan_data_issues", data_issue_options)
            .returns("ScanResult")
            .doc("Compare the comparison dataset with the base dataset feature by feature, or "
                 "check the base dataset alone for violated column orderings, missing ids and "
                 "duplicate rows when the snapshot has no comparison dataset.")
            .impl([g](py::object self, py::object orderings, py::object filter_ids,
                      py::object missing, py::object unknown, py::object identical,
                      py::object missing_category, py::object unknown_category, py::object range,
                      py::object subset, py::object limit) {
                py::object dataset = self.attr("dataset");
                py::object comparison = self.attr("comparison_dataset");
                const char *module = "tamrix_helmsy.core.pipelines.data_issues_pipeline";
                py::object pipeline;
                if (!dataset.is_none() && !comparison.is_none()) {
                    py::list datasets;
                    datasets.append(dataset);
                    datasets.append(comparison);
                    pipeline = bridge::import_attr(module, "IdentifyDataIssuesPipeline")(
                        "datasets"_a = datasets, "identical_feature_filter"_a = identical,
                        "search_for_missing_features"_a = missing,
                        "search_for_unknown_features"_a = unknown,
                        "missing_category_feature_filter"_a = missing_category,
                        "unknown_category_feature_filter"_a = unknown_category,
                        "range_feature_filter"_a = range, "issue_storage_limit"_a = limit);
                } else if (!dataset.is_none()) {
                    pipeline = bridge::import_attr(module, "IdentifySoloDatasetIssuesPipeline")(
                        "adataset"_a = dataset, "orderings"_a = orderings,
                        "filter_ids"_a = filter_ids, "duplicate_features_subset"_a = subset,
                        "issue_storage_limit"_a = limit);
                } else {
                    bridge::raise_value_error("The data scan requires at least a base dataset.");
                }
                return run_data_scan(g, self, pipeline, py::str("scan_data_issues"));
            }),
        {configured});
    def.method(Function("get_validator", "self")
                   .doc("The Great Expectations validator of the base dataset, made on first use "
                        "and shared while it is held.")
                   .impl([](py::object self) {
                       return bridge::import_attr("tamrix_helmsy.core.expectations",
                                                  "get_validator")(self.attr("dataset"));
                   }));
    def.decorated(
        Function("scan_expectations", "self, *, validator=None, context=None, "
                                      "suite_name: Optional[str] = None, results=None, "
                                      "json_suite: Optional[List[Dict[str, Any]]] = None")
            .returns("ScanResult")
            .doc("Validate the base dataset against expectations: those of a validator, of a "
                 "suite in a data context, of a JSON suite, or the results of a checkpoint run.")
            .impl([g](py::object self, py::object validator, py::object context,
                      py::object suite_name, py::object results, py::object json_suite) {
                py::object pipeline =
                    bridge::import_attr("tamrix_helmsy.core.pipelines.ge_pipeline", "GEPipeline")(
                        "dataset"_a = self.attr("dataset"), "validator"_a = validator,
                        "context"_a = context, "suite_name"_a = suite_name, "results"_a = results,
                        "json_suite"_a = json_suite);
                return run_data_scan(g, self, pipeline, py::none());
            }),
        {configured});
    def.decorated(
        Function("scan_data_changes", "self, snapshot: Snapshot, group_by: Optional[str] = None, "
                                      "margin: float = 0.1, "
                                      "margin_per_field: Optional[Dict[str, float]] = None")
            .returns("ScanResult")
            .doc("Validate the base dataset against expectations drawn from the data profile of "
                 "another snapshot's base dataset, each within its margin.")
            .impl([](py::object self, py::object snapshot, py::object group_by, py::object margin,
                     py::object margin_per_field) {
                py::object profile =
                    snapshot.attr("dataset").attr("generate_data_profile")("group_by"_a = group_by);
                py::object margins = py::dict();
                if (py::isinstance(margin_per_field,
                                   bridge::import_attr("collections.abc", "Mapping")) &&
                    py::len(margin_per_field) > 0) {
                    margins = margin_per_field;
                }
                py::object from_profile = bridge::import_attr("tamrix_helmsy.core.expectations",
                                                              "expectations_from_data_profile");
                py::list suite;
                for (py::handle record : profile.attr("feature_profiles")) {
                    py::object own = margins.attr("get")(record.attr("feature"), margin);
                    for (py::handle entry : from_profile(record, "margin"_a = own)) {
                        suite.append(entry);
                    }
                }
                return self.attr("scan_expectations")("json_suite"_a = suite);
            }),
        {configured});
}

// The root-cause scans ----------------------------------------------------------------------

py::object rca_pipeline(const char *name) {
    return bridge::import_attr("tamrix_helmsy.core.pipelines", name);
}

// A snapshot read back from the database carries no data: refuse it before anything is recorded.
void require_dataset(py::handle self, const std::string &scan) {
    if (self.attr("dataset").is_none()) {
        bridge::raise_value_error(scan +
                                  " needs the snapshot's dataset, and this snapshot has none: a "
                                  "snapshot read back from the database carries no data.");
    }
}

void require_model_or_predictions(py::handle self, const char *kind) {
    if (self.attr("model").is_none() &&
        !bridge::truthy(self.attr("dataset").attr("has_predictions"))) {
        bridge::raise_value_error(std::string("Unable to scan for ") + kind +
                                  " issues on this snapshot as it has no model and the dataset "
                                  "has no predictions.");
    }
}

// The keywords both metric root-cause scans hand their pipeline. `a` holds self, thresholds,
// ignore_lower_threshold, ignore_upper_threshold, metric_filter, minimum_segment_size, then at
// `rest` encoders, find_most_granular, rca_search_features, issue_storage_limit.
py::dict metric_rca_keywords(py::args a, std::size_t rest, py::object bias_params) {
    py::object self = a[0];
    return py::dict("model"_a = self.attr("model"), "dataset"_a = self.attr("dataset"),
                    "bias_params"_a = bias_params, "threshold_lookup"_a = a[1],
                    "ignore_lower_threshold"_a = a[2], "ignore_upper_threshold"_a = a[3],
                    "metric_filter"_a = a[4], "min_segment_size"_a = a[5],
                    "find_most_granular"_a = a[rest + 1], "encoders"_a = a[rest],
                    "issue_storage_limit"_a = a[rest + 3], "split_on_features"_a = a[rest + 2]);
}

// The measures of `registry` named in `names`, in registry order; all of them when no name is
// given.
py::list select_measures(py::object registry, py::object names) {
    py::list selected;
    const bool all = names.is_none() || !bridge::truthy(names);
    for (py::handle measure : py::list(registry)) {
        if (all || bridge::truthy(names.attr("__contains__")(measure.attr("__name__")))) {
            selected.append(measure);
        }
    }
    return selected;
}

struct DriftRca {
    const char *method;
    const char *pipeline;
    const char *step;                // the pipeline's step class, in the pipeline's module
    std::vector<const char *> trees; // the trees the step grows, in core.algorithms
    const char *kind;
    const char *registry;
    const char *none_selected;
    bool features;
    bool extras;
    const char *parameters;
    const char *doc;
};

const DriftRca kDriftRcaScans[] = {
    {"scan_drift_metrics_rca",
     "IdentifyFeatureDriftIssuesRCA",
     "RCAFeatureDriftSegmentsStep",
     {"TamrixDriftDecisionTreePandas", "TamrixDriftDecisionTreeDataset"},
     "DRIFT_METRICS_RCA",
     "DRIFT_MEASURES",
     "No appplicable drift measures available.",
     true,
     true,
     "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
     "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: Optional[bool] = None, "
     "ignore_upper_threshold: Optional[bool] = None, features: Optional[List[str]] = None, "
     "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
     "encoders: Optional[Dict[str, LabelEncoder]] = None, "
     "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs",
     "Find the segments in which a feature drifts beyond its threshold against the comparison "
     "dataset."},
    {"scan_target_drift_metrics_rca",
     "IdentifyTargetDriftIssuesRCA",
     "RCATargetDriftSegmentsStep",
     {"TamrixDriftDecisionTreePandas", "TamrixDriftDecisionTreeDataset"},
     "DRIFT_METRICS_RCA",
     "DRIFT_MEASURES",
     "No appplicable drift measures available.",
     false,
     false,
     "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
     "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: Optional[bool] = None, "
     "ignore_upper_threshold: Optional[bool] = None, minimum_segment_size: Optional[int] = None, "
     "find_most_granular: bool = False, encoders: Optional[Dict[str, LabelEncoder]] = None, "
     "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT",
     "Find the segments in which the target drifts beyond its threshold against the comparison "
     "dataset."},
    {"scan_concept_drift_metrics_rca",
     "IdentifyConceptDriftIssuesRCA",
     "RCAConceptDriftSegmentsStep",
     {"TamrixConceptDriftDecisionTree"},
     "CONCEPT_DRIFT_METRICS_RCA",
     "CONCEPT_DRIFT_MEASURES",
     "No appplicable concept drift measures available.",
     true,
     true,
     "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
     "concept_drift_measures: Optional[List[str]] = None, ignore_lower_threshold: Optional[bool] = "
     "None, "
     "ignore_upper_threshold: Optional[bool] = None, features: Optional[List[str]] = None, "
     "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
     "encoders: Optional[Dict[str, LabelEncoder]] = None, "
     "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs",
     "Find the segments in which the target's dependence on a feature drifts beyond its "
     "threshold against the comparison dataset."},
};

constexpr const char *kNoTwoDatasets =
    "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets";

py::object scan_drift_rca(py::dict g, const DriftRca &scan, py::args a) {
    // a: self, thresholds, names, ignore_lower, ignore_upper, [features,] minimum_segment_size,
    // find_most_granular, encoders, issue_storage_limit, [kwargs]
    py::object self = a[0];
    const bool concept_drift = std::string(scan.kind) == "CONCEPT_DRIFT_METRICS_RCA";
    if (concept_drift) {
        if (self.attr("dataset").is_none()) {
            bridge::raise_value_error(kNoTwoDatasets);
        }
        py::object backend = self.attr("dataset").attr("data_backend");
        if (!bridge::compare(backend, g["DataBackend"].attr("PANDAS"), Py_EQ)) {
            bridge::raise(PyExc_NotImplementedError, std::string(scan.method) +
                                                         " not implemented for " +
                                                         bridge::str(backend) + " backend.");
        }
        if (self.attr("comparison_dataset").is_none()) {
            bridge::raise_value_error(kNoTwoDatasets);
        }
    } else {
        require_dataset(self, scan.method);
    }
    const std::size_t rest = scan.features ? 6 : 5;
    if (scan.extras) {
        // The further keywords reach the pipeline, its framework, its trees' measures and, for
        // the binning measures, their histograms.
        KeywordRoad road;
        py::object pipeline_cls = rca_pipeline(scan.pipeline);
        accept_constructors(road, pipeline_cls);
        py::object module = bridge::import_module(bridge::str(pipeline_cls.attr("__module__")));
        accept_constructors(road, module.attr(scan.step));
        for (const char *tree : scan.trees) {
            accept_constructors(road, bridge::import_attr("tamrix_helmsy.core.algorithms", tree));
        }
        // What the scan, the pipeline and the step hand on themselves.
        road.reserved = {"base_dataset",
                         "comparison_dataset",
                         "drift_measures",
                         "drift_measures_list",
                         "threshold_lower",
                         "threshold_upper",
                         "threshold_lookup",
                         "min_segment_size",
                         "find_most_granular",
                         "encoders",
                         "issue_storage_limit",
                         "features",
                         "ignore_lower",
                         "ignore_upper",
                         "ignore_lower_threshold",
                         "ignore_upper_threshold",
                         "steps",
                         "store",
                         "parent_pipeline",
                         "pipeline",
                         "x",
                         "y",
                         "score_feature",
                         "threshold",
                         "min_samples",
                         "measure",
                         "maximize",
                         "breakpoints",
                         "is_categorical",
                         "max_tree_depth",
                         "continuous",
                         "categorical",
                         "base_features",
                         "comparison_features"};
        py::list measures = select_measures(
            bridge::import_attr("tamrix_helmsy.core.measures", scan.registry), a[2]);
        if (concept_drift) {
            for (py::handle measure : measures) {
                accept_parameters(road, measure, 2);
            }
        } else {
            accept_drift_measures(road, measures);
        }
        std::vector<std::string> parameters = bridge::parameter_names(scan.parameters);
        parameters.erase(parameters.begin());
        parameters.pop_back();
        refuse_unaccepted(scan.method, parameters, a[rest + 4], road, "its pipeline and measures");
    }
    return run_pipeline_scan(
        g, self, g["SnapshotScanType"].attr(scan.kind), py::str(scan.method), [&]() -> py::object {
            py::object registry = bridge::import_attr("tamrix_helmsy.core.measures", scan.registry);
            py::list measures = select_measures(registry, a[2]);
            py::dict fixed("base_dataset"_a = self.attr("dataset"),
                           "comparison_dataset"_a = self.attr("comparison_dataset"),
                           "drift_measures"_a = measures, "ignore_lower_threshold"_a = a[3],
                           "ignore_upper_threshold"_a = a[4], "threshold_lower"_a = py::none(),
                           "threshold_upper"_a = py::none(), "threshold_lookup"_a = a[1],
                           "min_segment_size"_a = a[rest], "find_most_granular"_a = a[rest + 1],
                           "encoders"_a = a[rest + 2], "issue_storage_limit"_a = a[rest + 3]);
            if (scan.features) {
                py::object features = a[5];
                py::object significant = self.attr("significant_features");
                if (features.is_none() && bridge::truthy(significant)) {
                    features = significant;
                }
                fixed["features"] = features;
            }
            if (py::len(measures) == 0) {
                bridge::raise_value_error(scan.none_selected);
            }
            py::object pipeline = rca_pipeline(scan.pipeline);
            return bridge::call_with_keywords(
                pipeline, fixed, scan.extras ? py::object(a[rest + 4]) : py::object(py::none()));
        });
}

void add_rca_scan_methods(ClassDef &def, py::object configured, py::dict g) {
    def.decorated(
        Function("scan_accuracy_metrics_rca",
                 "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                 "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
                 "metric_filter: Optional[List[str]] = None, "
                 "minimum_segment_size: Optional[int] = None, positive_outcome_class: int = 1, "
                 "negative_outcome_class: int = 0, "
                 "encoders: Optional[Dict[str, LabelEncoder]] = None, "
                 "find_most_granular: bool = False, "
                 "rca_search_features: Optional[List[str]] = None, "
                 "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
            .returns("ScanResult")
            .doc("Find the segments of the validation rows in which an accuracy metric leaves "
                 "its threshold interval.")
            .impl([g](py::args a) {
                py::object self = a[0];
                require_dataset(self, "scan_accuracy_metrics_rca");
                require_model_or_predictions(self, "accuracy");
                return run_pipeline_scan(
                    g, self, g["SnapshotScanType"].attr("ACCURACY_METRICS_RCA"),
                    py::str("scan_accuracy_metrics_rca"), [&]() -> py::object {
                        py::object bias_params = self.attr("bias_params");
                        if (bias_params.is_none()) {
                            bias_params = g["BiasParams"](
                                "protected"_a = py::none(), "privileged"_a = py::none(),
                                "unprivileged"_a = py::none(), "positive_outcome_label"_a = a[6],
                                "negative_outcome_label"_a = a[7]);
                        }
                        return bridge::call(rca_pipeline("IdentifyAccuracyMetricIssuesRCA"),
                                            py::tuple(), metric_rca_keywords(a, 8, bias_params));
                    });
            }),
        {configured});
    def.decorated(
        Function("scan_bias_metrics_rca",
                 "self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                 "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
                 "metric_filter: Optional[List[str]] = None, "
                 "minimum_segment_size: Optional[int] = None, "
                 "encoders: Optional[Dict[str, LabelEncoder]] = None, "
                 "find_most_granular: bool = False, "
                 "rca_search_features: Optional[List[str]] = None, "
                 "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
            .returns("ScanResult")
            .doc("Find the segments of the validation rows in which a bias metric leaves its "
                 "threshold interval.")
            .impl([g](py::args a) {
                py::object self = a[0];
                require_dataset(self, "scan_bias_metrics_rca");
                py::object dataset = self.attr("dataset");
                py::object bias_dataset =
                    bridge::import_attr("tamrix_helmsy.core.datasets.bias_dataset", "BiasDataset");
                if (!py::isinstance(dataset, bias_dataset)) {
                    bridge::raise_value_error(
                        "The snapshot (class " + bridge::str(py::type::of(dataset)) +
                        ") does  not contain an appropriate dataset for this scan.");
                }
                require_model_or_predictions(self, "bias");
                return run_pipeline_scan(
                    g, self, g["SnapshotScanType"].attr("BIAS_METRICS_RCA"),
                    py::str("scan_bias_metrics_rca"), [&]() -> py::object {
                        return bridge::call(rca_pipeline("IdentifyBiasMetricIssuesRCA"),
                                            py::tuple(),
                                            metric_rca_keywords(a, 6, self.attr("bias_params")));
                    });
            }),
        {configured});
    for (const DriftRca &scan : kDriftRcaScans) {
        def.decorated(Function(scan.method, scan.parameters)
                          .returns("ScanResult")
                          .doc(scan.doc)
                          .impl([g, &scan](py::args a) { return scan_drift_rca(g, scan, a); }),
                      {configured});
    }
}

// Bias-sources and leakage scans ---------------------------------------------------------------

// The checks both scans make before a scan record exists: a pandas bias dataset.
void require_pandas_bias_dataset(py::dict g, py::object dataset, const std::string &scan) {
    py::object backend = dataset.attr("data_backend");
    if (!backend.equal(g["DataBackend"].attr("PANDAS"))) {
        bridge::raise(PyExc_NotImplementedError,
                      scan + " not implemented for " + bridge::str(backend) + " backend.");
    }
    if (!py::isinstance(dataset, bridge::import_attr("tamrix_helmsy.core.datasets.bias_dataset",
                                                     "BiasDataset"))) {
        bridge::raise_value_error("The snapshot (class " + bridge::str(py::type::of(dataset)) +
                                  ") does  not contain an appropriate dataset for this scan.");
    }
}

// The model fit, the binning, k-means and the correlations need numbers in every cell: text or
// a missing value would end the scan deep inside one of them, after its record was started.
void refuse_unusable_features(py::object dataset, const std::string &scan) {
    py::object types = bridge::import_attr("pandas", "api").attr("types");
    py::object is_numeric = types.attr("is_numeric_dtype");
    py::object categorical = bridge::import_attr("pandas", "CategoricalDtype");
    py::dict text, missing; // ordered sets of column names
    for (const char *split : {"features_training", "features_validation", "features_testing"}) {
        py::object frame = dataset.attr(split);
        if (frame.is_none()) {
            continue;
        }
        py::object dtypes = frame.attr("dtypes");
        py::object holes = frame.attr("isna")().attr("any")();
        for (py::handle column : frame.attr("columns")) {
            py::object dtype = dtypes[column];
            bool numeric = bridge::truthy(is_numeric(dtype));
            if (!numeric && py::isinstance(dtype, categorical)) {
                numeric = bridge::truthy(is_numeric(dtype.attr("categories")));
            }
            if (!numeric) {
                text[column] = py::none();
            }
            if (bridge::truthy(holes[column])) {
                missing[column] = py::none();
            }
        }
    }
    if (py::len(text) == 0 && py::len(missing) == 0) {
        return;
    }
    auto listed = [](py::dict names) {
        return bridge::str(
            py::str(", ").attr("join")(bridge::builtin("map")(bridge::builtin("str"), names)));
    };
    std::string message = scan + " needs numeric features without missing values:";
    if (py::len(text) > 0) {
        message += " these features hold text or other non-numeric values: " + listed(text) + ".";
    }
    if (py::len(missing) > 0) {
        message += " These features hold missing values: " + listed(missing) + ".";
    }
    bridge::raise_value_error(message + " Encode or impute them before scanning.");
}

py::dict open_scan(py::dict g, py::object snapshot, const char *kind) {
    py::dict scan_ref;
    g["handle_event"](g["Events"].attr("SCAN_STARTED"), snapshot, scan_ref,
                      g["SnapshotScanType"].attr(kind));
    return scan_ref;
}

// Closes the scan with the results of the three pipelines (data, identify, debias) and returns
// the identify pipeline's tables.
py::object close_scan(py::dict g, py::object snapshot, py::object scan_record, py::object initial,
                      py::object identify, py::object debias, const char *scan) {
    py::list pipelines;
    pipelines.append(initial);
    pipelines.append(identify);
    pipelines.append(debias);
    g["handle_event"](g["Events"].attr("SCAN_FINISHED"), snapshot, scan_record, pipelines,
                      py::str(scan));
    return g["output_to_dataframe"](py::make_tuple(identify.attr("get_segments")(),
                                                   identify.attr("get_issues_output")(),
                                                   identify.attr("get_aggregate_issues")()));
}

py::list scan_metrics() {
    py::list metrics;
    metrics.append(bridge::import_attr("tamrix_helmsy.core.metrics.accuracy", "accuracy"));
    metrics.append(bridge::import_attr("tamrix_helmsy.core.metrics.bias", "equal_opportunity"));
    return metrics;
}

py::object pipeline_class(const char *module, const char *name) {
    return bridge::import_attr((std::string("tamrix_helmsy.core.pipelines.") + module).c_str(),
                               name);
}

struct MeasureChoice {
    const char *keyword;
    const char *message;
};
constexpr MeasureChoice kMeasureChoices[] = {
    {"continuous_continuous_measure", "Unable to find continuous/continuous correlation  measure "},
    {"categorical_categorical_measure",
     "Unable to find categorical/categorical correlation measure "},
    {"categorical_continuous_measure",
     "Unable to find categorical/continuous correlation measure "},
    {"binary_continuous_measure", "Unable to find binary/continuous correlation measure "},
};

py::object scan_bias_sources(py::dict g, py::object self, py::object auto_segments,
                             py::object nr_groups, py::object minimum_segment_size,
                             std::array<py::object, 4> measures, py::object limit) {
    const std::string scan = "scan_bias_sources";
    py::object dataset = self.attr("dataset");
    require_pandas_bias_dataset(g, dataset, scan);
    if (py::len(dataset.attr("features_training")) == 0) {
        bridge::raise_value_error(
            "The snapshot contains no training data to scan for bias sources.");
    }
    refuse_unusable_features(dataset, scan);
    const bool automatic = bridge::truthy(auto_segments);
    py::object identify_class;
    if (automatic) {
        // The decision-tree variant lands later: say so before a scan record exists.
        try {
            identify_class =
                bridge::import_attr("tamrix_helmsy.core.pipelines", "IdentifyBiasSourcesAuto");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ImportError)) {
                throw;
            }
            bridge::raise(PyExc_NotImplementedError,
                          "scan_bias_sources(auto=True) needs IdentifyBiasSourcesAuto, which is "
                          "not available yet in this version of tamrix_helmsy.");
        }
    } else {
        identify_class = pipeline_class("identify_pipeline", "IdentifyBiasSources");
    }
    py::dict scan_ref = open_scan(g, self, "BIAS_SOURCES");
    py::object scan_record = scan_ref["scan"];
    py::list metrics = scan_metrics();
    py::object initial = pipeline_class("data_pipeline", "DataPipeline")(
        "dataset"_a = dataset, "model"_a = self.attr("model"),
        "bias_params"_a = self.attr("bias_params"), "metrics"_a = metrics,
        "issue_storage_limit"_a = limit);
    initial.attr("run")();

    py::object registered =
        bridge::import_attr("tamrix_helmsy.core.measures", "CORRELATION_MEASURES");
    py::dict chosen;
    for (std::size_t i = 0; i < 4; ++i) {
        py::object found;
        for (py::handle measure : registered) {
            if (py::object(measure.attr("__name__")).equal(measures[i])) {
                found = py::reinterpret_borrow<py::object>(measure);
                break;
            }
        }
        if (!found) {
            bridge::raise_value_error(std::string(kMeasureChoices[i].message) + "\"" +
                                      bridge::str(measures[i]) + "\"");
        }
        chosen[kMeasureChoices[i].keyword] = found;
    }
    if (minimum_segment_size.is_none()) {
        py::object samples = dataset.attr("number_of_training_samples");
        if (!bridge::compare(samples, py::int_(0), Py_GT)) {
            samples = dataset.attr("number_of_validation_samples");
        }
        minimum_segment_size = samples * py::float_(0.02);
    }
    py::dict identify_args;
    if (!automatic) {
        identify_args["nr_groups"] = nr_groups;
    }
    identify_args["train_model_segment"] = py::bool_(false);
    if (!automatic) {
        py::list group_def;
        group_def.append("unsupervised");
        identify_args["group_def"] = group_def;
    }
    identify_args["fit_metrics"] = metrics;
    identify_args["min_cluster_size"] = minimum_segment_size;
    for (const char *keyword : {"continuous_continuous_measure", "categorical_continuous_measure",
                                "categorical_categorical_measure", "binary_continuous_measure"}) {
        identify_args[keyword] = chosen[keyword];
    }
    identify_args["issue_storage_limit"] = limit;
    py::object identify = bridge::call(identify_class, py::tuple(), identify_args);
    py::object debias = pipeline_class("debias_pipeline", "DebiasPipeline")(
        "data_pipeline"_a = initial, "metrics"_a = metrics, "identify_pipeline"_a = identify,
        "issue_storage_limit"_a = limit);
    debias.attr("run")();
    return close_scan(g, self, scan_record, initial, identify, debias, "scan_bias_sources");
}

py::object scan_leakage(py::dict g, py::object self, py::object leakage_threshold,
                        py::object limit) {
    const std::string scan = "scan_leakage";
    py::object dataset = self.attr("dataset");
    require_pandas_bias_dataset(g, dataset, scan);
    refuse_unusable_features(dataset, scan);
    py::dict scan_ref = open_scan(g, self, "LEAKAGE_SOURCES");
    py::object scan_record = scan_ref["scan"];
    py::list metrics = scan_metrics();
    py::object initial = pipeline_class("data_pipeline", "DataPipeline")(
        "dataset"_a = dataset, "model"_a = self.attr("model"),
        "bias_params"_a = self.attr("bias_params"), "metrics"_a = metrics);
    initial.attr("run")();
    py::list group_def;
    group_def.append("unsupervised");
    py::object identify = pipeline_class("identify_pipeline", "IdentifyLeakagePipeline")(
        "nr_groups"_a = 1, "group_def"_a = group_def, "issue_threshold"_a = leakage_threshold,
        "issue_storage_limit"_a = limit);
    py::list steps;
    steps.append(identify);
    py::object debias = pipeline_class("debias_pipeline", "DebiasPipeline")(
        initial, "metrics"_a = metrics, "steps"_a = steps, "issue_storage_limit"_a = limit);
    debias.attr("run")();
    return close_scan(g, self, scan_record, initial, identify, debias, "scan_leakage");
}

constexpr const char *kTwoDatasets = "The comparison leakage scan requires two datasets";

py::object scan_target_leakage_comparison(py::dict g, py::object self, py::args a) {
    const std::string scan = "scan_target_leakage_comparison";
    py::object threshold = a[0], minimum_segment_size = a[1], limit = a[6];
    py::object dataset = self.attr("dataset");
    // Without a base dataset there is no back end to ask: the same refusal as without a
    // comparison dataset.
    if (dataset.is_none()) {
        bridge::raise_value_error(kTwoDatasets);
    }
    py::object backend = dataset.attr("data_backend");
    if (!backend.equal(g["DataBackend"].attr("PANDAS"))) {
        bridge::raise(PyExc_NotImplementedError,
                      scan + " not implemented for " + bridge::str(backend) + " backend.");
    }
    py::tuple measures =
        bridge::import_attr("tamrix_helmsy.core.snapshots.snapshot_scans.leakage_scans",
                            "AbstractSnapshotLeakageScan")
            .attr("validate_correlation_measures")("continuous_continuous_measure"_a = a[2],
                                                   "categorical_categorical_measure"_a = a[3],
                                                   "categorical_continuous_measure"_a = a[4],
                                                   "binary_continuous_measure"_a = a[5]);
    py::object comparison = self.attr("comparison_dataset");
    if (comparison.is_none()) {
        bridge::raise_value_error(kTwoDatasets);
    }
    refuse_unusable_features(dataset, scan);
    refuse_unusable_features(comparison, scan);
    py::dict scan_ref = open_scan(g, self, "LEAKAGE_SOURCES");
    py::object scan_record = scan_ref["scan"];
    if (minimum_segment_size.is_none()) {
        py::object samples = dataset.attr("number_of_training_samples");
        if (!bridge::compare(samples, py::int_(0), Py_GT)) {
            samples = dataset.attr("number_of_validation_samples");
        }
        minimum_segment_size = samples * py::float_(0.02);
    }
    py::object pipeline_type = pipeline_class("identify_pipeline", "IdentifyTargetLeakagePipeline");
    auto run_on = [&](py::object data) {
        py::list group_def;
        group_def.append("unsupervised");
        py::object pipeline = pipeline_type(
            "leak_threshold"_a = threshold, "nr_groups"_a = 1, "group_def"_a = group_def,
            "group_threshold"_a = minimum_segment_size, "cat_cat_measure"_a = measures[1],
            "cont_cont_measure"_a = measures[0], "binary_cont_measure"_a = measures[3],
            "cat_cont_measure"_a = measures[2], "issue_storage_limit"_a = limit);
        pipeline.attr("store").attr("dataset") = data;
        pipeline.attr("run")();
        return pipeline;
    };
    py::object base_pipeline = run_on(dataset);
    py::object comparison_pipeline = run_on(comparison);
    py::list pipelines;
    pipelines.append(base_pipeline);
    pipelines.append(comparison_pipeline);
    g["handle_event"](g["Events"].attr("SCAN_FINISHED"), self, scan_record, pipelines,
                      py::str(scan));

    py::object main_issues = base_pipeline.attr("get_issues_output")();
    py::set compared_features;
    for (py::handle issue : comparison_pipeline.attr("get_issues_output")()) {
        compared_features.add(issue.attr("feature"));
    }
    const char *name = "target_leakage_comparison_issue";
    py::object replace = bridge::import_attr("dataclasses", "replace");
    py::list issues;
    for (py::handle issue : main_issues) {
        if (!compared_features.contains(issue.attr("feature"))) {
            issues.append(replace(issue, "name"_a = name));
        }
    }
    py::object aggregate = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate")(
        "name"_a = name, "threshold"_a = py::make_tuple(0.0, threshold));
    for (py::handle issue : issues) {
        aggregate.attr("add_issue_found")(issue);
    }
    aggregate.attr("total_issues_tested") = py::int_(py::len(main_issues));
    py::list aggregates;
    aggregates.append(aggregate);
    return g["output_to_dataframe"](
        py::make_tuple(base_pipeline.attr("get_segments")(), issues, aggregates));
}

void add_source_scan_methods(ClassDef &def, py::object configured, py::dict g) {
    def.decorated(Function("scan_target_leakage_comparison",
                           "self, leakage_threshold: float = 0.9, "
                           "minimum_segment_size: Optional[int] = None, "
                           "continuous_continuous_measure: str = 'pearsons', "
                           "categorical_categorical_measure: str = 'cramersv', "
                           "categorical_continuous_measure: str = 'rankbiserial', "
                           "binary_continuous_measure: str = 'pointbiserial', "
                           "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
                      .returns("ScanResult")
                      .doc("Find the features that leak the target in the base dataset but not "
                           "in the comparison dataset.")
                      .impl([g](py::object self, py::args a) {
                          return scan_target_leakage_comparison(g, self, a);
                      }),
                  {configured});
    def.decorated(
        Function("scan_bias_sources", "self, auto: bool = False, nr_groups: int = 20, "
                                      "minimum_segment_size: Optional[int] = None, "
                                      "continuous_continuous_measure: str = 'pearsons', "
                                      "categorical_categorical_measure: str = 'cramersv', "
                                      "categorical_continuous_measure: str = 'rankbiserial', "
                                      "binary_continuous_measure: str = 'pointbiserial', "
                                      "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
            .returns("ScanResult")
            .doc("Run the internal pipelines")
            .impl([g](py::object self, py::object auto_segments, py::object nr_groups,
                      py::object minimum_segment_size, py::object cont_cont, py::object cat_cat,
                      py::object cat_cont, py::object binary_cont, py::object limit) {
                return scan_bias_sources(g, self, auto_segments, nr_groups, minimum_segment_size,
                                         {cont_cont, cat_cat, cat_cont, binary_cont}, limit);
            }),
        {configured});
    def.decorated(Function("scan_leakage", "self, leakage_threshold: float = 0.9, "
                                           "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT")
                      .returns("ScanResult")
                      .doc("Find the features that leak the target or the protected attribute "
                           "into the model.")
                      .impl([g](py::object self, py::object threshold, py::object limit) {
                          return scan_leakage(g, self, threshold, limit);
                      }),
                  {configured});
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "User facing snapshots of a dataset and a model, and their manager";
    // Field types name classes of modules that import this one (the project); keep them as text.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "dataclasses", {"dataclass", "field"});
    bridge::import_module_as(m, "pandas", "pd");
    // Importing the database package puts its event handlers in place before any snapshot is
    // built.
    bridge::import_module("tamrix_helmsy.core.db");
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"get_pipeline_details", "use_config_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshot_stage",
                         {"SnapshotStage", "SnapshotStatus"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    m.attr("SnapshotRecord") = snapshot_record_class();
    m.attr("ScanRecord") = bridge::import_attr("tamrix_helmsy.core.db.models.scan", "Scan");

    m.attr("SegmentsType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("IssuesType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("AggregateIssuesType") = bridge::eval_in(m, "pd.DataFrame");
    m.attr("ScanResult") =
        bridge::eval_in(m, "Tuple[SegmentsType, IssuesType, AggregateIssuesType]");

    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("output_to_dataframe", "output")
                       .returns("ScanResult")
                       .doc("Segments, issues and aggregate issues as three data frames.")
                       .impl(output_frames));

    auto snapshot_cls = std::make_shared<py::object>();

    ClassDef snapshot_def = std::move(
        ClassDef("Snapshot")
            .doc("A dataset, a model and an optional comparison dataset of one project.")
            .field("id", "Optional[str]")
            .field("name", "str")
            .field("dataset", "AbstractDataset")
            .field("model", "BaseModel")
            .field("project", "Project")
            .field("comparison_dataset", "AbstractDataset")
            .field("bias_params", "Optional[BiasParams]", py::none())
            .field("stage", "SnapshotStage", bridge::eval_in(m, "SnapshotStage.PRE_PRODUCTION"))
            .field("status", "SnapshotStatus", bridge::eval_in(m, "SnapshotStatus.INITIAL"))
            .field_factory("store", "Store", m.attr("Store"))
            .field_factory("significant_features", "List[str]", bridge::builtin("list"))
            .field("generate_data_profiles", "bool", py::bool_(false))
            .field("enable_significance_calculation", "bool", py::bool_(false))
            .field("pipeline_id", "Optional[str]", py::none())
            .field("run_id", "Optional[str]", py::none())
            .method(Function("__post_init__", "self").impl([g](py::object self) {
                if (!self.attr("id").is_none()) {
                    return;
                }
                check_model(self.attr("model"));
                if (py::bool_(self.attr("enable_significance_calculation"))) {
                    self.attr("calculate_significant_features")();
                }
                g["handle_event"](g["Events"].attr("SNAPSHOT_CREATED"), self);
            }))
            .method(snapshot_eq(snapshot_cls))
            .method(snapshot_hash())
            .classmethod(Function("from_record", "cls, record: SnapshotRecord, project")
                             .doc("The snapshot of a stored snapshot record, in `project`; it "
                                  "carries no data or model.")
                             .returns("Snapshot")
                             .impl([](py::object cls, py::object record, py::object project) {
                                 py::object id = record.attr("id");
                                 py::object name = record.attr("name");
                                 py::object stage = record.attr("stage");
                                 py::object status = record.attr("status");
                                 py::object features = record.attr("significant_features");
                                 py::object pipeline_id = record.attr("pipeline_id");
                                 py::object run_id = record.attr("run_id");
                                 return cls("id"_a = id, "name"_a = name, "dataset"_a = py::none(),
                                            "model"_a = py::none(), "project"_a = project,
                                            "comparison_dataset"_a = py::none(),
                                            "bias_params"_a = py::none(), "stage"_a = stage,
                                            "status"_a = status,
                                            "significant_features"_a = split_features(features),
                                            "pipeline_id"_a = pipeline_id, "run_id"_a = run_id);
                             }))
            .classmethod(Function("from_json", "cls, record_json: Dict[str, Any], project")
                             .doc("The snapshot described by a mapping of its stored fields, in "
                                  "`project`; it carries no data or model.")
                             .returns("Snapshot")
                             .impl([](py::object cls, py::object json, py::object project) {
                                 py::object id = json["id"];
                                 py::object name = json["name"];
                                 py::object stage = json["stage"];
                                 py::object status = json["status"];
                                 py::object features = json["significant_features"];
                                 py::object pipeline_id = json["pipeline_id"];
                                 py::object run_id = json["run_id"];
                                 return cls("id"_a = id, "name"_a = name, "dataset"_a = py::none(),
                                            "model"_a = py::none(), "project"_a = project,
                                            "comparison_dataset"_a = py::none(), "stage"_a = stage,
                                            "status"_a = status,
                                            "significant_features"_a = split_features(features),
                                            "pipeline_id"_a = pipeline_id, "run_id"_a = run_id);
                             }))
            .method(
                Function("calculate_significant_features", "self")
                    .returns("None")
                    .doc("Rank the features by permutation importance on the validation "
                         "split and keep the most significant ones, best first.")
                    .impl([g](py::object self) {
                        py::object dataset = self.attr("dataset");
                        if (!dataset.attr("data_backend").equal(g["DataBackend"].attr("PANDAS"))) {
                            return;
                        }
                        py::object model = self.attr("model");
                        if (model.is_none()) {
                            return;
                        }
                        if (!py::bool_(model.attr("model_fitted"))) {
                            model.attr("fit")(dataset.attr("features_training"),
                                              dataset.attr("target_training"));
                        }
                        py::object features = dataset.attr("features_validation");
                        py::object target = dataset.attr("target_validation");
                        py::object names = dataset.attr("feature_names");
                        py::object importance =
                            bridge::import_attr("sklearn.inspection", "permutation_importance")(
                                model, features, target, "n_repeats"_a = 30, "random_state"_a = 0);
                        py::object order = bridge::import_attr("numpy", "argsort")(
                            importance.attr("importances_mean"));
                        py::list positions = order.attr("tolist")();
                        py::object significant = self.attr("significant_features");
                        for (std::size_t i = py::len(positions); i-- > 0;) {
                            significant.attr("append")(names[positions[i]]);
                        }
                        if (py::len(significant) > kMaxSignificantFeatures) {
                            self.attr("significant_features") = py::list(significant[py::slice(
                                0, static_cast<py::ssize_t>(kMaxSignificantFeatures), 1)]);
                        }
                    })));
    add_scan_methods(snapshot_def, m.attr("use_config_for_missing_args"));
    add_data_scan_methods(snapshot_def, m.attr("use_config_for_missing_args"), g);
    add_source_scan_methods(snapshot_def, m.attr("use_config_for_missing_args"), g);
    add_rca_scan_methods(snapshot_def, m.attr("use_config_for_missing_args"), g);
    snapshot_def.decorated(
        Function("scan_fingerprints",
                 "self, other: Snapshot, margin: float = 0.99, "
                 "margin_per_field: Optional[Dict[str, float]] = None, grouping=None, "
                 "metrics: Optional[List[str]] = None")
            .returns("ScanResult")
            .doc("Compare this snapshot's data with another snapshot's by their features' "
                 "fingerprints: how it relates to the other (a replica, a sample, a part or a "
                 "pivot of it) and the checks that failed.")
            .impl([g](py::object self, py::object other, py::object margin, py::object per_field,
                      py::object grouping, py::object metrics) {
                return scan_fingerprints(g, self, other, margin, per_field, grouping, metrics);
            }),
        {m.attr("use_config_for_missing_args")});
    *snapshot_cls = bridge::make_dataclass(
        m, snapshot_def.method(Function("get_all_scans", "self")
                                   .returns("List[Scan]")
                                   .doc("The stored scans of this snapshot.")
                                   .impl([g](py::object self) -> py::list {
                                       py::object id = self.attr("id");
                                       py::list scans;
                                       if (id.is_none() || !py::bool_(id)) {
                                           return scans;
                                       }
                                       py::object view =
                                           bridge::import_attr("tamrix_helmsy.core.scans", "Scan");
                                       py::object rows =
                                           db_session()
                                               .attr("query")(g["ScanRecord"])
                                               .attr("filter_by")("snapshot_id"_a = id)
                                               .attr("all")();
                                       for (py::handle row : rows) {
                                           scans.append(view.attr("from_record")(row));
                                       }
                                       return scans;
                                   })));
    document_scan_methods(*snapshot_cls);

    // Fields that create sets itself; the same name among the further keywords is a repeated
    // keyword argument, as in a plain call.
    py::tuple set_by_create = py::make_tuple("id", "project", "run_id");

    ClassDef("SnapshotManager")
        .doc("Creates and finds the snapshots of one project.")
        .method(
            Function("__init__", "self, _project").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .method(
            Function("create",
                     "self, *, name: str, dataset: AbstractDataset, model: BaseModel, "
                     "comparison_dataset: Optional[AbstractDataset] = None, "
                     "generate_data_profiles: bool = False, "
                     "enable_significance_calculation: bool = False, "
                     "pipeline_id: Optional[str] = None, pipeline_run_id: Optional[str] = None, "
                     "**params")
                .returns("Snapshot")
                .doc(kCreateDoc)
                .impl([g, snapshot_cls, set_by_create](
                          py::object self, py::object name, py::object dataset, py::object model,
                          py::object comparison_dataset, py::object generate_data_profiles,
                          py::object enable_significance_calculation, py::object pipeline_id,
                          py::object pipeline_run_id, py::dict params) {
                    for (py::handle key : set_by_create) {
                        if (params.contains(key)) {
                            bridge::raise(PyExc_TypeError,
                                          bridge::str(snapshot_cls->attr("__qualname__")) +
                                              "() got multiple values for keyword argument '" +
                                              bridge::str(key) + "'");
                        }
                    }
                    py::object project = self.attr("_project");
                    require_live_project(project);
                    fill_run_ids(g["get_pipeline_details"](), pipeline_id, pipeline_run_id);
                    py::dict kwargs(
                        "id"_a = py::none(), "name"_a = name, "dataset"_a = dataset,
                        "comparison_dataset"_a = comparison_dataset, "model"_a = model,
                        "project"_a = project, "generate_data_profiles"_a = generate_data_profiles,
                        "enable_significance_calculation"_a = enable_significance_calculation,
                        "pipeline_id"_a = pipeline_id, "run_id"_a = pipeline_run_id);
                    for (auto item : params) {
                        kwargs[item.first] = item.second;
                    }
                    return bridge::call(*snapshot_cls, py::tuple(), kwargs);
                }))
        .method(Function("get_by_id", "self, snapshot_id")
                    .doc("The stored snapshot with this id, or None.")
                    .returns("Optional[Snapshot]")
                    .impl([snapshot_cls](py::object self, py::object snapshot_id) -> py::object {
                        py::object record =
                            db_session().attr("get")(snapshot_record_class(), snapshot_id);
                        if (record.is_none()) {
                            return py::none();
                        }
                        return snapshot_cls->attr("from_record")(record, self.attr("_project"));
                    }))
        .method(Function("get_by_name", "self, name: str")
                    .returns("Optional[Snapshot]")
                    .doc("The first stored snapshot of this project with that name.")
                    .impl([snapshot_cls](py::object self, py::object name) -> py::object {
                        // Names are unique only within a project: look in this project alone,
                        // so another project's snapshot is never handed back as this one's.
                        py::object project = self.attr("_project");
                        py::object record =
                            db_session()
                                .attr("query")(snapshot_record_class())
                                .attr("filter_by")("name"_a = name,
                                                   "project_id"_a = project.attr("id"))
                                .attr("first")();
                        if (record.is_none()) {
                            return py::none();
                        }
                        return snapshot_cls->attr("from_record")(record, project);
                    }))
        .method(Function("get_all", "self")
                    .doc("Every stored snapshot of this project, each once.")
                    .returns("List[Snapshot]")
                    .impl([snapshot_cls](py::object self) {
                        py::object project = self.attr("_project");
                        py::object rows =
                            db_session()
                                .attr("query")(snapshot_record_class())
                                .attr("filter_by")("project_id"_a = project.attr("id"))
                                .attr("all")();
                        // One snapshot per record; equal snapshots (same key) collapse.
                        py::dict seen;
                        for (py::handle row : rows) {
                            py::object snapshot = snapshot_cls->attr("from_record")(row, project);
                            if (!seen.contains(snapshot)) {
                                seen[snapshot] = py::none();
                            }
                        }
                        return py::list(seen);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.snapshots",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshots
