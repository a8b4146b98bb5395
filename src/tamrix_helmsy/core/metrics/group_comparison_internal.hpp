// The comparison of metrics between the privileged and the unprivileged rows behind
// `metric_diff` and `metric_protected` (tamrix_helmsy.core.metrics.metrics), shared with the bias
// metric scan and the metric steps of the pipelines, so that one consumer builds the group masks
// once and takes the built-in metrics of both groups and of all rows from one native pass.
#pragma once

#include <array>
#include <memory>
#include <utility>

#include "bridge/py.hpp"
#include "kernels/fairness.hpp"

namespace tamrix_helmsy::core::metrics::comparison {

namespace py = pybind11;

// One set of rows (predictions, labels, protected values and the feature rows as `data`, which
// may be None) with its two groups and outcome labels. The group masks, the masked rows of each
// group and the counts of the built-in metrics are made on first use and shared by every metric
// asked about; every answer equals what the public function of the same name gives.
class GroupComparison {
public:
    GroupComparison(py::object pred, py::object label, py::object protected_values, py::object data,
                    py::object privileged, py::object unprivileged,
                    py::object positive_outcome_label, py::object negative_outcome_label);
    ~GroupComparison();
    GroupComparison(const GroupComparison &) = delete;
    GroupComparison &operator=(const GroupComparison &) = delete;

    // The metric's own result record on all rows, as calling it with every argument gives it
    // (for a built-in metric whose dispatch reaches its own computation, made from the counts).
    py::object overall(py::object metric);
    // The privileged and the unprivileged value of the metric.
    std::pair<py::object, py::object> values(py::object metric);
    // `metric_protected`: {name: ("privileged", value, "unprivileged", value)}.
    py::dict side_by_side(py::object metric);
    // `metric_diff`: {name: privileged value minus unprivileged value}, or the result of a
    // registered "metric_diff" handler for the data's engine (called with `args` and `kwargs` as
    // well).
    py::dict difference(py::object metric, py::tuple args = py::tuple(),
                        py::dict kwargs = py::dict());
    // The counts of both groups and of all rows, when predictions, labels and both outcome labels
    // are of one plain numeric type; null otherwise (NumPy's comparisons decide then).
    const kernels::fairness::GroupTotals *counts();
    // The privileged and the unprivileged row masks, as NumPy's `isin` gives them.
    std::array<py::object, 2> masks();

    struct Rows; // the state, defined with the functions

private:
    std::unique_ptr<Rows> rows_;
};

// `metric_diff` of every metric of `metrics`, in order, on one set of rows: an ordered mapping
// from each metric's name to the privileged value minus the unprivileged value (or what the
// engine's handler gives).
py::dict metric_differences(py::handle metrics, py::object pred, py::object label,
                            py::object protected_values, py::object data, py::object privileged,
                            py::object unprivileged, py::object positive_outcome_label,
                            py::object negative_outcome_label, py::tuple args, py::dict kwargs);

} // namespace tamrix_helmsy::core::metrics::comparison
