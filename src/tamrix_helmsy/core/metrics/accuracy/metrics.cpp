// tamrix_helmsy.core.metrics.accuracy.metrics: the accuracy metric family.
//
// The family keeps an ordered public registry of metric callables (every entry returns an
// AccuracyMetric named after itself), a private table of back-end handlers keyed by calculation
// name and exact data type, the decorators that fill both, and a reset that trims the registry
// back to what this module registered at import. Scans iterate the registry and call every entry
// with one set of keyword arguments; entries ignore the keywords they do not use.
//
// The built-in metrics compare labels as NumPy does. Two one-dimensional contiguous arrays of
// one plain numeric type are counted in a native kernel without the GIL, with the exact counts
// NumPy's element-wise comparison would give; every other input goes through NumPy itself.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/accuracy.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"

namespace tamrix_helmsy::core::metrics::accuracy::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{"AccuracyMetric",
                                      "ACCURACY_METRICS_REGISTRY",
                                      "__ACCURACY_METRIC_HANDLER_REGISTRY",
                                      "proxy_accuracy_metric",
                                      "register_accuracy_metric",
                                      "accuracy_metric",
                                      "_with_accuracy_handler",
                                      "reset_accuracy_metric_registry",
                                      "ACCURACY_METRICS"};

using namespace labels;

py::object accuracy_value(py::object pred, py::object label) {
    pred = as_array(pred);
    label = as_array(label);
    if (auto pair = native_pair(pred, label)) {
        const std::size_t n = pair->first.size();
        if (n == 0) {
            return py::float_(nan());
        }
        std::size_t equal = 0;
        {
            py::gil_scoped_release release;
            equal = visit_kind(pair->first.kind(), [&](auto tag) {
                using T = decltype(tag);
                return kernels::accuracy::count_equal<T>(pair->first.span<T>(),
                                                         pair->second.span<T>());
            });
        }
        return py::float_(static_cast<double>(equal) / static_cast<double>(n));
    }
    py::object compared = equal_elements(pred, label);
    if (py::len(compared) > 0) {
        return as_float(bridge::import_attr("numpy", "mean")(compared));
    }
    return py::float_(nan());
}

// Correct predictions among the positions whose label is `outcome`, over those positions.
py::object outcome_rate(py::object pred, py::object label, py::object outcome) {
    pred = as_array(pred);
    label = as_array(label);
    if (auto pair = native_pair(pred, label)) {
        std::optional<kernels::accuracy::OutcomeCounts> counts = visit_kind(
            pair->first.kind(), [&](auto tag) -> std::optional<kernels::accuracy::OutcomeCounts> {
                using T = decltype(tag);
                std::optional<T> value = outcome_as<T>(outcome);
                if (!value) {
                    return std::nullopt;
                }
                py::gil_scoped_release release;
                return kernels::accuracy::count_outcome<T>(pair->first.span<T>(),
                                                           pair->second.span<T>(), *value);
            });
        if (counts) {
            if (counts->total == 0) {
                return py::float_(nan());
            }
            return py::float_(static_cast<double>(counts->correct) /
                              static_cast<double>(counts->total));
        }
    }
    py::object np_sum = bridge::import_attr("numpy", "sum");
    py::object is_outcome = equal_elements(label, outcome);
    py::object correct = np_sum(equal_elements(pred, label) & is_outcome);
    py::object total = np_sum(is_outcome);
    if (!total.equal(py::int_(0))) {
        PyObject *rate = PyNumber_TrueDivide(correct.ptr(), total.ptr());
        if (rate == nullptr) {
            throw py::error_already_set();
        }
        return as_float(py::reinterpret_steal<py::object>(rate));
    }
    return py::float_(nan());
}

} // namespace

void init(bridge::Module &m) {
    family::define_family(m, kFamily);
    family::add_builtin_metric(m, kFamily,
                               Function("accuracy", "pred, label, **kwargs")
                                   .returns("float")
                                   .doc("Share of the predictions that equal their label.")
                                   .impl([](py::object pred, py::object label, py::dict) {
                                       return accuracy_value(pred, label);
                                   }));
    family::add_builtin_metric(
        m, kFamily,
        Function("true_pos_rate", "pred, label, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Share of the actual positive outcomes that were predicted correctly.")
            .impl([](py::object pred, py::object label, py::object outcome, py::dict) {
                return outcome_rate(pred, label, outcome);
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("true_neg_rate", "pred, label, negative_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Share of the actual negative outcomes that were predicted correctly.")
            .impl([](py::object pred, py::object label, py::object outcome, py::dict) {
                return outcome_rate(pred, label, outcome);
            }));
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.accuracy.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::accuracy::metrics
