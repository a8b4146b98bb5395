// tamrix_helmsy.core.snapshots.snapshot_scans.bias_metrics_scans: the fairness metrics of a
// snapshot, each the absolute gap between the privileged and the unprivileged group of the
// protected attribute on the validation split, tested against threshold intervals.
//
// A gap is a problem when it is large: by default only the upper bound is tested, against
// (0.0, 0.2). The group masks are built once per scan and shared by all metrics; the built-in
// group metrics take their counts for both groups from one native pass (see
// tamrix_helmsy.core.metrics.metrics), while a user's own metric gets its groups' rows.
#include <memory>
#include <string>
#include <tuple>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/metric_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::bias_metrics_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace threshold = metric_threshold;

namespace {

constexpr const char *kNoPredictions =
    "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not "
    "provide predictions.";
constexpr const char *kNoBiasParams =
    "Unable to scan for bias issues on this snapshot as it has no bias paramaters.";
constexpr const char *kNoBiasDataset =
    "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset.";

bool is_bias_dataset(py::handle dataset) {
    return py::isinstance(
        dataset, bridge::import_attr("tamrix_helmsy.core.datasets.bias_dataset", "BiasDataset"));
}

py::dict calculate_metrics(py::dict g, py::object snapshot, py::object bias_params,
                           py::object functions) {
    py::object dataset = snapshot.attr("dataset");
    py::tuple params = threshold::exactly(dataset.attr("get_metric_calculation_params")(), 4,
                                          "get_metric_calculation_params");
    py::object data = params[0];
    py::object predictions = params[1];
    py::object target = params[2];
    py::object exclude = params[3];
    if (predictions.is_none()) {
        py::object model = snapshot.attr("model");
        // A dataset may claim predictions and give none; without a model nothing makes them.
        if (model.is_none()) {
            bridge::raise_value_error(kNoPredictions);
        }
        py::object handler = g["get_calculation_handler"]("predictions", py::type::of(data));
        if (!handler.is_none()) {
            std::tie(data, predictions) =
                threshold::handler_predictions(handler, model, data, target, exclude);
        } else {
            predictions = model.attr("predict")(data);
        }
        if (predictions.is_none()) {
            model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
            predictions = model.attr("predict")(data);
        }
    }
    if (!is_bias_dataset(dataset)) {
        bridge::raise_value_error(kNoBiasDataset);
    }
    py::object protected_values = dataset.attr("get_protected_metric_calculation_params")();
    py::dict gaps = metrics::comparison::metric_differences(
        functions, predictions, target, protected_values, data, bias_params.attr("privileged"),
        bias_params.attr("unprivileged"), bias_params.attr("positive_outcome_label"),
        bias_params.attr("negative_outcome_label"), py::tuple(), py::dict());
    py::object abs = bridge::builtin("abs");
    py::dict values;
    for (auto item : gaps) {
        values[item.first] = abs(item.second);
    }
    return values;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for bias metrics";
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.metrics", {"metric_diff"});
    threshold::import_scan_names(m, "tamrix_helmsy.core.metrics.bias.metrics",
                                 "BIAS_METRICS_REGISTRY", "BiasMetric");
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_bias_metrics";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);
    // A gap between the groups is a problem when it is large: 0.2 is a common bound for rate
    // gaps, and a gap cannot fall below 0.
    py::tuple default_interval = py::make_tuple(0.0, 0.2);
    auto scan_cls = std::make_shared<py::object>();

    ClassDef def("BiasMetricScan");
    def.bases("AbstractSnapshotScan")
        .doc("Tests the gaps of the fairness metrics between the privileged and the "
             "unprivileged group of a snapshot's validation split against threshold "
             "intervals.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, "
                                "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                                "ignore_lower_threshold: bool = True, "
                                "ignore_upper_threshold: bool = False, "
                                "metric_filter: Optional[List[str]] = None, "
                                "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                .returns("ScanResult")
                .impl([g, scan_cls](py::object cls, py::object snapshot, py::object thresholds,
                                    py::object ignore_lower, py::object ignore_upper,
                                    py::object metric_filter, py::object limit, py::dict) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Starting scan execution.");
                    py::object dataset = snapshot.attr("dataset");
                    if (!bridge::truthy(dataset.attr("has_predictions")) &&
                        snapshot.attr("model").is_none()) {
                        bridge::raise_value_error(kNoPredictions);
                    }
                    py::object bias_params = snapshot.attr("bias_params");
                    if (bias_params.is_none()) {
                        bridge::raise_value_error(kNoBiasParams);
                    }
                    if (!is_bias_dataset(dataset)) {
                        bridge::raise_value_error(kNoBiasDataset);
                    }
                    py::object registry = g["BIAS_METRICS_REGISTRY"];
                    threshold::check_metric_arguments(metric_filter, thresholds, registry);
                    py::list selected = threshold::select_metrics(registry, metric_filter);
                    log.attr("info")("Calculating bias metrics for dataset.");
                    py::object metrics = scan_cls->attr("calculate_metrics")(
                        "snapshot"_a = snapshot, "bias_params"_a = bias_params,
                        "bias_metric_functions"_a = selected);
                    log.attr("info")("Computed bias metrics for the dataset " +
                                     bridge::str(metrics));
                    return threshold::tested_result(*scan_cls, log, selected, metrics, thresholds,
                                                    ignore_lower, ignore_upper, limit);
                }),
            {configured, classmethod});
    const threshold::ThresholdScan scan{
        "BIAS_METRICS_REGISTRY",
        "BiasMetric",
        "Scan for bias issues. This scans the base dataset (more specifically the "
        "validation samples of the dataset) for issues where the value of the "
        "specified bias metrics are below and/or above the specified thresholds.",
        true,
        false,
        default_interval};
    threshold::add_scan_identity(def, g, scan);
    def.staticmethod(
        Function("calculate_metrics", "snapshot, bias_params: BiasParams, "
                                      "bias_metric_functions: List[Callable[..., BiasMetric]]")
            .returns("Dict[str, float]")
            .doc("The value of each fairness metric on the snapshot's validation rows for the "
                 "protected groups of `bias_params`, by metric name.")
            .impl([g](py::object snapshot, py::object bias_params, py::object functions) {
                return calculate_metrics(g, snapshot, bias_params, functions);
            }));
    threshold::add_threshold_test(def, scan_cls, scan);
    *scan_cls = def.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.bias_metrics_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::bias_metrics_scans
