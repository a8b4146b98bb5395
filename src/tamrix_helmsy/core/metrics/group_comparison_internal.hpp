// The comparison of metrics between the privileged and the unprivileged rows behind
// `metric_diff` (tamrix_helmsy.core.metrics.metrics), shared with the bias metric scan so that
// one scan builds the group masks once and takes the built-in group metrics from one native
// pass over the rows.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::metrics::comparison {

namespace py = pybind11;

// `metric_diff` of every metric of `metrics`, in order, on one set of rows: an ordered mapping
// from each metric's name to the privileged value minus the unprivileged value (the result of a
// registered "metric_diff" handler for the data's engine instead, called with `args` and
// `kwargs` as well). The group masks, the masked rows of each group and the counts of the
// built-in metrics are computed once and shared by all metrics.
py::dict metric_differences(py::handle metrics, py::object pred, py::object label,
                            py::object protected_values, py::object data, py::object privileged,
                            py::object unprivileged, py::object positive_outcome_label,
                            py::object negative_outcome_label, py::tuple args, py::dict kwargs);

} // namespace tamrix_helmsy::core::metrics::comparison
