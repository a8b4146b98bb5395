// What the calculation steps of the metric scans (accuracy, bias, embeddings drift, recommender
// accuracy, time series profiles) share: the metrics of a registry that a step's `metric_filter`
// chooses, and the computed values kept in the store and logged.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::metric_calculation {

namespace py = pybind11;

// The metrics of `registry` that the step `self` runs, kept as its `metrics`: the registry itself
// when its `metric_filter` is None, else those whose `__name__` the filter holds, in the
// registry's order.
inline py::object choose_metrics(py::object self, py::object registry) {
    py::object filter = self.attr("metric_filter");
    py::object chosen = registry;
    if (!filter.is_none()) {
        py::list named;
        for (py::handle metric : registry) {
            if (bridge::truthy(filter.attr("__contains__")(metric.attr("__name__")))) {
                named.append(metric);
            }
        }
        chosen = named;
    }
    self.attr("metrics") = chosen;
    return chosen;
}

// Keeps `values` (metric name to value) as the store's `metrics` and logs them at info level
// after `what`.
inline void keep_values(py::object log, py::object pipeline, py::dict values,
                        const std::string &what) {
    py::object store = pipeline.attr("store");
    store.attr("metrics") = values;
    log.attr("info")(what + " " + bridge::str(store.attr("metrics")));
}

} // namespace tamrix_helmsy::core::pipelines::metric_calculation
