// The scans that apply a metric family to one column per feature (categorical data,
// distribution change, mixed data types): one `execute` driver and one `calculate_metrics`,
// told by each scan's named values, on the per-feature form of the shared threshold test.
#pragma once

#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/metric_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::per_feature {

namespace py = pybind11;
using namespace pybind11::literals;

struct PerFeatureScan {
    const char *class_name;
    const char *class_doc;
    const char *scan_name;        // `SCAN_NAME`: logger and configuration section
    const char *family_module;    // the module of the metric family
    const char *missing_datasets; // message when a required dataset is absent
    const char *family_words;     // "categorical data": named in the progress messages
    const char *metric_keyword;   // `calculate_metrics`' parameter holding the metrics
    const char *metric_message;   // debug message prefix before each metric's name
    bool with_comparison;         // the comparison dataset is required and measured too
    const char *default_features; // dataset attribute, or nullptr for the names of `features`
    bool ignore_lower;            // defaults of `execute`
    bool ignore_upper;
    metric_threshold::ThresholdScan threshold;
};

namespace detail {

inline bool listed(py::handle dataset, py::handle name) {
    return py::object(dataset.attr("feature_names")).contains(name) ||
           py::reinterpret_borrow<py::object>(name).equal(dataset.attr("target_name"));
}

inline py::dict calculate_metrics(const PerFeatureScan &scan, py::object snapshot,
                                  py::object features, py::object functions, py::object log,
                                  py::dict extra) {
    py::object base = snapshot.attr("dataset");
    py::object comparison = py::none();
    if (scan.with_comparison) {
        comparison = snapshot.attr("comparison_dataset");
    }
    const std::string prefix = scan.metric_message;
    py::dict calculated;
    for (py::handle name : features) {
        // Only names both datasets hold as a feature (id and date features aside) or target.
        if (scan.with_comparison && !(listed(base, name) && listed(comparison, name))) {
            continue;
        }
        py::dict inner;
        calculated[name] = inner;
        py::tuple columns =
            scan.with_comparison
                ? py::tuple(py::make_tuple(base.attr("get_segment_data")(name),
                                           comparison.attr("get_segment_data")(name)))
                : py::tuple(py::make_tuple(base.attr("get_segment_data")(name)));
        for (py::handle function : functions) {
            py::object metric_name = function.attr("__name__");
            inner[metric_name] = bridge::call(function, columns, extra);
            log.attr("debug")(prefix + bridge::str(metric_name) + "' for " + bridge::str(name) +
                              " - " + bridge::str(inner));
        }
    }
    return calculated;
}

inline py::object execute(const PerFeatureScan &scan, py::object scan_cls, py::dict g,
                          py::object cls, py::object snapshot, py::object thresholds,
                          py::object ignore_lower, py::object ignore_upper, py::object features,
                          py::object metric_filter, py::object limit) {
    py::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() ||
        (scan.with_comparison && snapshot.attr("comparison_dataset").is_none())) {
        bridge::raise_value_error(scan.missing_datasets);
    }
    py::object registry = g[scan.threshold.registry];
    metric_threshold::check_metric_arguments(metric_filter, thresholds, registry);
    py::list selected = metric_threshold::select_metrics(registry, metric_filter);
    const std::string words = scan.family_words;
    log.attr("info")("Calculating " + words + " metrics for dataset.");
    if (features.is_none() || py::len(features) == 0) {
        py::object dataset = snapshot.attr("dataset");
        features = scan.default_features != nullptr
                       ? py::object(dataset.attr(scan.default_features))
                       : py::object(py::list(dataset.attr("features")));
    }
    py::object metrics = scan_cls.attr("calculate_metrics")("snapshot"_a = snapshot,
                                                            py::arg(scan.metric_keyword) = selected,
                                                            "features"_a = features, "log"_a = log);
    log.attr("info")("Computed " + words + " metrics for the dataset " + bridge::str(metrics));
    return metric_threshold::tested_result(scan_cls, log, selected, metrics, thresholds,
                                           ignore_lower, ignore_upper, limit);
}

} // namespace detail

// Imports what the scan class refers to and builds it in `m`.
inline void build(bridge::Module &m, const PerFeatureScan &scan) {
    using bridge::Function;
    metric_threshold::import_scan_names(m, scan.family_module, scan.threshold.registry,
                                        scan.threshold.record);
    py::dict g = m.attr("__dict__");
    auto scan_cls = std::make_shared<py::object>();
    auto spec = std::make_shared<PerFeatureScan>(scan);
    auto flag = [](bool value) { return std::string(value ? "True" : "False"); };

    bridge::ClassDef def(scan.class_name);
    def.bases("AbstractSnapshotScan")
        .doc(scan.class_doc)
        .attr("SCAN_NAME", py::str(scan.scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan.scan_name))
        .decorated(Function("execute",
                            "cls, *, snapshot, "
                            "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                            "ignore_lower_threshold: bool = " +
                                flag(scan.ignore_lower) +
                                ", ignore_upper_threshold: bool = " + flag(scan.ignore_upper) +
                                ", features: Optional[List[str]], "
                                "metric_filter: Optional[List[str]] = None, "
                                "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
                                "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                       .returns("ScanResult")
                       .impl([spec, scan_cls, g](py::object cls, py::object snapshot,
                                                 py::object thresholds, py::object ignore_lower,
                                                 py::object ignore_upper, py::object features,
                                                 py::object metric_filter, py::object, py::object,
                                                 py::object limit, py::dict) {
                           return detail::execute(*spec, *scan_cls, g, cls, snapshot, thresholds,
                                                  ignore_lower, ignore_upper, features,
                                                  metric_filter, limit);
                       }),
                   {m.attr("use_config_section_for_missing_args")(scan.scan_name),
                    bridge::builtin("classmethod")});
    metric_threshold::add_scan_identity(def, g, scan.threshold);
    const std::string record = scan.threshold.record;
    def.staticmethod(
        Function("calculate_metrics", std::string("snapshot, features: List[str], ") +
                                          scan.metric_keyword + ": List[Callable[..., " + record +
                                          "]], log: logging.Logger, **kwargs")
            .returns("Dict[str, Dict[str, " + record + "]]")
            .doc("The metrics' result records per feature and metric name.")
            .impl([spec](py::object snapshot, py::object features, py::object functions,
                         py::object log, py::dict kwargs) {
                return detail::calculate_metrics(*spec, snapshot, features, functions, log, kwargs);
            }));
    metric_threshold::add_threshold_test(def, scan_cls, scan.threshold);
    *scan_cls = def.build(m);
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::per_feature
