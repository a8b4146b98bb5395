// tamrix_helmsy.core.snapshots.snapshot_scans.accuracy_scans: the accuracy metrics of a
// snapshot, computed once over the validation split and tested against threshold intervals.
//
// The predictions are the dataset's own when it carries them; otherwise a back-end handler
// for the validation data's type makes them, or the snapshot's model predicts in place.
#include <memory>
#include <string>
#include <tuple>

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

py::dict calculate_metrics(py::dict g, py::object snapshot, py::object bias_params,
                           py::object functions) {
    py::object dataset = snapshot.attr("dataset");
    py::tuple params = threshold::exactly(dataset.attr("get_metric_calculation_params")(), 4,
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
            std::tie(metric_data, predictions) =
                threshold::handler_predictions(handler, model, data, target, exclude);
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
    threshold::check_metric_arguments(metric_filter, thresholds, g["ACCURACY_METRICS_REGISTRY"]);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for accuracy metrics";
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    threshold::import_scan_names(m, "tamrix_helmsy.core.metrics.accuracy.metrics",
                                 "ACCURACY_METRICS_REGISTRY", "AccuracyMetric");
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_accuracy_metrics";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);
    py::tuple default_interval = py::make_tuple(0.5, 1.0);
    auto scan_cls = std::make_shared<py::object>();

    ClassDef def("AccuracyMetricScan");
    def.bases("AbstractSnapshotScan")
        .doc("Tests the accuracy metrics of a snapshot's validation split against threshold "
             "intervals.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, "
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
                        bias_params = g["BiasParams"](
                            "protected"_a = py::none(), "privileged"_a = py::none(),
                            "unprivileged"_a = py::none(), "positive_outcome_label"_a = positive,
                            "negative_outcome_label"_a = negative);
                    }
                    py::list selected = threshold::select_metrics(registry, metric_filter);
                    log.attr("info")("Calculating accuracy metrics for dataset.");
                    py::object metrics = scan_cls->attr("calculate_metrics")(
                        "snapshot"_a = snapshot, "bias_params"_a = bias_params,
                        "accuracy_metric_functions"_a = selected);
                    log.attr("info")("Computed accuracy metrics for the dataset " +
                                     bridge::str(metrics));
                    return threshold::tested_result(*scan_cls, log, selected, metrics, thresholds,
                                                    ignore_lower, ignore_upper, limit);
                }),
            {configured, classmethod});
    def.decorated(Function("validate_arguments",
                           "cls, *, snapshot, "
                           "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                           "metric_filter: Optional[List[str]] = None, **kwargs")
                      .returns("None")
                      .doc("Refuse a snapshot without predictions or model, unknown metric names "
                           "and thresholds that are no (lower, upper) pairs of numbers.")
                      .impl([g](py::object, py::object snapshot, py::object thresholds,
                                py::object metric_filter, py::dict) {
                          check_settings(g, snapshot, thresholds, metric_filter);
                      }),
                  {configured, classmethod});
    const threshold::ThresholdScan scan{
        "ACCURACY_METRICS_REGISTRY",
        "AccuracyMetric",
        "Scan for accuracy issues. This scans the base dataset (more specifically the "
        "validation samples of the dataset) for issues where the value of the "
        "specified accuracy metrics are below and/or above the specified thresholds.",
        false,
        true,
        default_interval};
    threshold::add_scan_identity(def, g, scan);
    def.staticmethod(
        Function("calculate_metrics",
                 "snapshot, bias_params: BiasParams, "
                 "accuracy_metric_functions: List[Callable[..., AccuracyMetric]]")
            .returns("Dict[str, float]")
            .doc("The value of each accuracy metric on the snapshot's validation rows, by "
                 "metric name.")
            .impl([g](py::object snapshot, py::object bias_params, py::object functions) {
                return calculate_metrics(g, snapshot, bias_params, functions);
            }));
    threshold::add_threshold_test(def, scan_cls, scan);
    *scan_cls = def.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.accuracy_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::accuracy_scans
