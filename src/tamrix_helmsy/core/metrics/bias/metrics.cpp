// tamrix_helmsy.core.metrics.bias.metrics: the group fairness metric family.
//
// Each metric scores one group of rows (consumers compare groups by running it on the
// privileged and on the unprivileged rows, see tamrix_helmsy.core.metrics.metrics). The family
// follows the accuracy family's template: registry, handler table, decorators and reset. The
// rate metrics take their value from the accuracy family's true positive and true negative
// rates, through that family's own dispatch.
#include <optional>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/fairness.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"

namespace tamrix_helmsy::core::metrics::bias::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{
    "BiasMetric",         "BIAS_METRICS_REGISTRY",      "__BIAS_METRIC_HANDLER_REGISTRY",
    "proxy_bias_metric",  "register_bias_metric",       "bias_metric",
    "_with_bias_handler", "reset_bias_metric_registry", "BIAS_METRICS"};

using namespace labels;

// Share of the predictions equal to the positive outcome; NaN without predictions.
py::object demographic_parity_value(py::object pred, py::object positive) {
    pred = as_array(pred);
    if (auto values = Labels::of(pred)) {
        std::optional<std::size_t> count = visit(values->kind(), [&](auto tag) {
            using T = decltype(tag);
            std::optional<T> outcome = outcome_as<T>(positive);
            if (!outcome) {
                return std::optional<std::size_t>();
            }
            py::gil_scoped_release release;
            return std::optional<std::size_t>(
                kernels::fairness::count_value<T>(values->span<T>(), *outcome));
        });
        if (count) {
            const std::size_t n = values->size();
            return py::float_(n == 0 ? nan()
                                     : static_cast<double>(*count) / static_cast<double>(n));
        }
    }
    py::object count = bridge::import_attr("numpy", "sum")(equal_elements(pred, positive));
    py::object number = py::len(pred.attr("shape")) > 0
                            ? py::object(pred.attr("shape")[py::int_(0)])
                            : py::object(py::int_(0));
    if (number.equal(py::int_(0))) {
        return py::float_(nan());
    }
    PyObject *share = PyNumber_TrueDivide(count.ptr(), number.ptr());
    if (share == nullptr) {
        throw py::error_already_set();
    }
    return as_float(py::reinterpret_steal<py::object>(share));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Group fairness metrics";
    family::define_family(m, kFamily);
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = py::int_(10);
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy",
                         {"true_neg_rate", "true_pos_rate"});
    py::object tpr = m.attr("true_pos_rate");
    py::object tnr = m.attr("true_neg_rate");
    auto positive_rate = [tpr](py::object pred, py::object label, py::object outcome, py::dict) {
        return py::object(
            tpr("pred"_a = pred, "label"_a = label, "positive_outcome_label"_a = outcome)
                .attr("value"));
    };

    family::add_builtin_metric(
        m, kFamily,
        Function("demographic_parity", "pred, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Share of the predictions that are the positive outcome.")
            .impl([](py::object pred, py::object outcome, py::dict) {
                return demographic_parity_value(pred, outcome);
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_odds_tpr", "pred, label, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("True positive rate: share of the actual positive outcomes predicted correctly.")
            .impl(positive_rate));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_odds_tnr", "pred, label, negative_outcome_label=None, **kwargs")
            .returns("float")
            .doc("True negative rate: share of the actual negative outcomes predicted correctly.")
            .impl([tnr](py::object pred, py::object label, py::object outcome, py::dict) {
                return py::object(
                    tnr("pred"_a = pred, "label"_a = label, "negative_outcome_label"_a = outcome)
                        .attr("value"));
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_opportunity", "pred, label, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Equal opportunity: the true positive rate of the group.")
            .impl(positive_rate));
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.bias.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::bias::metrics
