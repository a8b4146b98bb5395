// tamrix_helmsy.core.snapshots.snapshot_scans.accuracy_scans: the accuracy metrics of a
// snapshot, computed once over the validation split and tested against threshold intervals.
//
// The predictions are the dataset's own when it carries them; otherwise a back-end handler
// for the validation data's type makes them, or the snapshot's model predicts in place.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/metric_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::accuracy_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace threshold = metric_threshold;

namespace {

constexpr const char *kNoPredictions =
    "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does "
    "not provide predictions.";

// Exactly `count` items of an iterable, or a value error naming what was expected.
py::tuple exactly(py::handle items, std::size_t count, const std::string &what) {
    py::tuple values = py::tuple(py::reinterpret_borrow<py::object>(items));
    if (py::len(values) != count) {
        bridge::raise_value_error(what + " must give exactly " + std::to_string(count) +
                                  " items, got " + std::to_string(py::len(values)) + ".");
    }
    return values;
}

py::dict calculate_metrics(py::dict g, py::object snapshot, py::object bias_params,
                           py::object functions) {
    py::object dataset = snapshot.attr("dataset");
    py::tuple params = exactly(dataset.attr("get_metric_calculation_params")(), 4,
                               "get_metric_calculation_params");
    py::object data = params[0];
    py::object predictions = params[1];
    py::object target = params[2];
    py::object exclude = params[3];
    py::object metric_data = data;
    if (predictions.is_none()) {
        py::object handler = g["get_calculation_handler"]("predictions", py::type::of(data));
        py::object model = snapshot.attr("model");
        if (!handler.is_none()) {
            py::str label =
                py::str("predictions_") + py::str(bridge::import_attr("uuid", "uuid4")());
            py::tuple made =
                exactly(handler(model, data, "prediction_label"_a = label,
                                "target_label"_a = target, "exclude_labels"_a = exclude),
                        2, "The predictions handler");
            metric_data = made[0];
            predictions = made[1];
        } else {
            metric_data = py::none();
            if (model.is_none()) {
                // The dataset claimed predictions but gave none, and nothing can make them.
                bridge::raise_value_error(kNoPredictions);
            }
            predictions = model.attr("predict")(data);
            if (predictions.is_none()) {
                if (!bridge::truthy(model.attr("isfitted"))) {
                    model.attr("fit")(dataset.attr("features_training"),
                                      dataset.attr("target_training"));
                }
                predictions = model.attr("predict")(data);
            }
        }
    }
    if (py::hasattr(predictions, "ndim") && py::int_(predictions.attr("ndim")).cast<long>() != 1) {
        predictions = predictions.attr("ravel")();
    }
    py::dict values;
    for (py::handle function : functions) {
        py::object name = function.attr("__name__");
        py::object result = function(
            "data"_a = metric_data, "pred"_a = predictions, "label"_a = target,
            "positive_outcome_label"_a = bias_params.attr("positive_outcome_label"),
            "negative_outcome_label"_a = bias_params.attr("negative_outcome_label"),
            "protected"_a = py::none(), "privileged"_a = py::none(), "unprivileged"_a = py::none());
        values[name] = result.attr("value");
    }
    return values;
}

// Everything the scan can refuse before it computes anything: a snapshot without predictions
// and model, a metric filter that is no list of known metric names, thresholds of the wrong
// shape, with NaN or inverted bounds, or for unknown metrics.
void check_settings(py::dict g, py::object snapshot, py::object thresholds,
                    py::object metric_filter) {
    if (!bridge::truthy(snapshot.attr("dataset").attr("has_predictions")) &&
        snapshot.attr("model").is_none()) {
        bridge::raise_value_error(kNoPredictions);
    }
    py::object registry = g["ACCURACY_METRICS_REGISTRY"];
    if (py::isinstance<py::str>(metric_filter)) {
        bridge::raise(PyExc_TypeError,
                      "metric_filter must be a list of metric names, got the text " +
                          bridge::repr(metric_filter) + ".");
    }
    threshold::check_metric_names(metric_filter, registry, "metric_filter");
    threshold::check_thresholds(thresholds);
    threshold::check_metric_names(thresholds, registry, "thresholds");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for accuracy metrics";
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.config", {"use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy.metrics",
                         {"ACCURACY_METRICS_REGISTRY", "AccuracyMetric"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results",
                         {"ScanResult"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.types", {"SnapshotScanType"});
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_accuracy_metrics";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);
    py::tuple default_interval = py::make_tuple(0.5, 1.0);
    auto scan_cls = std::make_shared<py::object>();

    *scan_cls =
        ClassDef("AccuracyMetricScan")
            .bases("AbstractSnapshotScan")
            .doc("Tests the accuracy metrics of a snapshot's validation split against threshold "
                 "intervals.")
            .attr("SCAN_NAME", py::str(scan_name))
            .attr("log", m.attr("logging").attr("getLogger")(scan_name))
            .decorated(
                Function("execute",
                         "cls, *, snapshot, "
                         "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                         "ignore_lower_threshold: bool = False, "
                         "ignore_upper_threshold: bool = True, "
                         "metric_filter: Optional[List[str]] = None, "
                         "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
                         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                    .returns("ScanResult")
                    .impl([g, scan_cls](py::object cls, py::object snapshot, py::object thresholds,
                                        py::object ignore_lower, py::object ignore_upper,
                                        py::object metric_filter, py::object positive,
                                        py::object negative, py::object limit, py::dict) {
                        py::object log = cls.attr("log");
                        log.attr("info")("Starting scan execution.");
                        check_settings(g, snapshot, thresholds, metric_filter);
                        py::object registry = g["ACCURACY_METRICS_REGISTRY"];

                        py::object bias_params = snapshot.attr("bias_params");
                        if (bias_params.is_none()) {
                            bias_params = g["BiasParams"]("protected"_a = py::none(),
                                                          "privileged"_a = py::none(),
                                                          "unprivileged"_a = py::none(),
                                                          "positive_outcome_label"_a = positive,
                                                          "negative_outcome_label"_a = negative);
                        }
                        py::list selected;
                        for (py::handle function : py::list(registry)) {
                            if (metric_filter.is_none() ||
                                metric_filter.contains(function.attr("__name__"))) {
                                selected.append(function);
                            }
                        }
                        log.attr("info")("Calculating accuracy metrics for dataset.");
                        py::object metrics = scan_cls->attr("calculate_metrics")(
                            "snapshot"_a = snapshot, "bias_params"_a = bias_params,
                            "accuracy_metric_functions"_a = selected);
                        log.attr("info")("Computed accuracy metrics for the dataset " +
                                         bridge::str(metrics));
                        py::object tested = scan_cls->attr("test_metrics")(
                            "metrics_list"_a = selected, "calulated_metrics"_a = metrics,
                            "threshold_lookup"_a = thresholds,
                            "ignore_thresholds"_a = py::make_tuple(ignore_lower, ignore_upper));
                        log.attr("info")("Completed scan execution.");
                        py::object issues = tested.attr("issues");
                        py::object kept = issues[bridge::builtin("slice")(py::none(), limit)];
                        return g["ScanResult"](
                            "segments"_a = tested.attr("segments"), "issues"_a = kept,
                            "aggregate_issues"_a = tested.attr("aggregate_issues"),
                            "metrics"_a = tested.attr("metrics"));
                    }),
                {configured, classmethod})
            .decorated(Function("validate_arguments",
                                "cls, *, snapshot, "
                                "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                                "metric_filter: Optional[List[str]] = None, **kwargs")
                           .returns("None")
                           .doc("Refuse a snapshot without predictions or model, unknown metric "
                                "names and thresholds that are no (lower, upper) pairs of "
                                "numbers.")
                           .impl([g](py::object, py::object snapshot, py::object thresholds,
                                     py::object metric_filter, py::dict) {
                               check_settings(g, snapshot, thresholds, metric_filter);
                           }),
                       {configured, classmethod})
            .classmethod(
                Function("get_scan_type", "cls").returns("SnapshotScanType").impl([g](py::object) {
                    return g["SnapshotScanType"].attr("ACCURACY_METRICS");
                }))
            .classmethod(Function("get_scan_name", "cls").returns("str").impl([](py::object cls) {
                return cls.attr("SCAN_NAME");
            }))
            .classmethod(Function("get_description", "cls").returns("str").impl([](py::object) {
                return py::str(
                    "Scan for accuracy issues. This scans the base dataset (more specifically the "
                    "validation samples of the dataset) for issues where the value of the "
                    "specified accuracy metrics are below and/or above the specified thresholds.");
            }))
            .classmethod(Function("get_scan_parameters", "cls")
                             .returns("Dict[str, Any]")
                             .impl([g, default_interval](py::object) {
                                 py::dict thresholds;
                                 py::list names;
                                 for (py::handle function : g["ACCURACY_METRICS_REGISTRY"]) {
                                     py::object name = function.attr("__name__");
                                     thresholds[name] = default_interval;
                                     names.append(name);
                                 }
                                 return py::dict("thresholds"_a = thresholds,
                                                 "ignore_lower_threshold"_a = false,
                                                 "ignore_upper_threshold"_a = true,
                                                 "metric_filter"_a = names,
                                                 "positive_outcome_label"_a = 1,
                                                 "negative_outcome_label"_a = 0);
                             }))
            .staticmethod(
                Function("calculate_metrics",
                         "snapshot, bias_params: BiasParams, "
                         "accuracy_metric_functions: List[Callable[..., AccuracyMetric]]")
                    .returns("Dict[str, float]")
                    .impl([g](py::object snapshot, py::object bias_params, py::object functions) {
                        return calculate_metrics(g, snapshot, bias_params, functions);
                    }))
            .staticmethod(
                Function("test_metrics",
                         "metrics_list: List[Callable[..., AccuracyMetric]], "
                         "calulated_metrics: Dict[str, float], "
                         "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                         "ignore_thresholds: Tuple[bool, bool] = (False, False)")
                    .returns("ScanResult")
                    .impl([scan_cls, default_interval](py::object metrics_list,
                                                       py::object calculated, py::object lookup,
                                                       py::object ignore) {
                        return threshold::test_metrics(*scan_cls, default_interval, metrics_list,
                                                       calculated, lookup, ignore);
                    }))
            .staticmethod(
                Function("update_issues", "metric_name_value: Tuple[str, float], "
                                          "ametric_function: Callable[..., AccuracyMetric], "
                                          "min_max_threshold: Tuple[float, float], "
                                          "issue_aggregate: Dict[str, Any], issues: List[Any]")
                    .returns("None")
                    .impl([](py::object name_value, py::object function, py::object min_max,
                             py::dict aggregates, py::list issues) {
                        threshold::update_issues(name_value, function, min_max, aggregates, issues);
                    }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.accuracy_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::accuracy_scans
