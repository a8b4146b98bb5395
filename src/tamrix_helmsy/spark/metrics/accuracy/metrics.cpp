// tamrix_helmsy.spark.metrics.accuracy.metrics: the accuracy metrics over Spark frames. Each is
// the average of a 1/0 column computed by one Spark aggregation; only that number reaches the
// driver. A null comparison counts as a miss and stays in the denominator.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::metrics::accuracy::metrics {

namespace py = pybind11;
using bridge::Function;
namespace h = handlers;

namespace {

// Share of the rows of `data` (those whose label is `outcome` when one is asked for) whose
// prediction equals their label.
py::object rate(py::object data, py::object pred, py::object label, bool scoped,
                py::object outcome) {
    py::object scope = scoped ? h::eq(h::col(label), h::lit(outcome)) : py::object(py::none());
    return h::rate(data, pred, label, scope);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Accuracy metric calculations for spark dataframes.";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "math");
    m.attr("psf") = bridge::import_module("pyspark.sql.functions");
    h::bind_frame_classes(m, "SparkDataframe", "SparkClassicDataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"proxy_accuracy_metric"});
    py::object proxy = m.attr("proxy_accuracy_metric");

    h::register_for_frames(
        proxy, "accuracy",
        bridge::def(m, Function("spark_accuracy", "pred: str, label: str, data: SparkDataframe, "
                                                  "**_: dict[str, object]")
                           .returns("float")
                           .doc("Share of the rows of a Spark frame whose prediction equals "
                                "their label; NaN for a frame without rows.")
                           .impl([](py::object pred, py::object label, py::object data, py::dict) {
                               return rate(data, pred, label, false, py::none());
                           })));
    h::register_for_frames(
        proxy, "true_pos_rate",
        bridge::def(
            m,
            Function("spark_true_pos_rate", "pred: str, label: str, positive_outcome_label: str, "
                                            "data: SparkDataframe, **_: dict[str, object]")
                .returns("float")
                .doc("Share of the rows labelled with the positive outcome that are "
                     "predicted correctly; NaN when no row carries that label.")
                .impl([](py::object pred, py::object label, py::object outcome, py::object data,
                         py::dict) { return rate(data, pred, label, true, outcome); })));
    h::register_for_frames(
        proxy, "true_neg_rate",
        bridge::def(
            m,
            Function("spark_true_neg_rate", "pred: str, label: str, negative_outcome_label: str, "
                                            "data: SparkDataframe, **_: dict[str, object]")
                .returns("float")
                .doc("Share of the rows labelled with the negative outcome that are "
                     "predicted correctly; NaN when no row carries that label.")
                .impl([](py::object pred, py::object label, py::object outcome, py::object data,
                         py::dict) { return rate(data, pred, label, true, outcome); })));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.accuracy.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::metrics::accuracy::metrics
