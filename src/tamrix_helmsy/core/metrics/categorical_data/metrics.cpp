// tamrix_helmsy.core.metrics.categorical_data.metrics: metrics that compare the categories of
// one column in a base and in a comparison dataset.
//
// The family follows the metric family template, with a dispatch of its own: handlers are
// chosen by the type of the keyword `dataset` and looked up under "check_missing_categories".
// The import-time count is taken after `missing_categories` registers, so a reset keeps it.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::categorical_data::metrics {

namespace py = pybind11;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{"CategoricalDataMetric",
                                      "CATEGORICAL_DATA_METRICS_REGISTRY",
                                      "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY",
                                      "proxy_categorical_data_metric",
                                      "register_categorical_data_metric",
                                      "categorical_data_metric",
                                      nullptr,
                                      "reset_metric_registry",
                                      "CATEGORICAL_DATA_METRICS"};

// The categories pandas gives the column as a categorical: its distinct non-missing values, or
// the declared categories of a column that already is categorical.
py::set categories_of(py::object column) {
    return py::set(column.attr("astype")("category").attr("cat").attr("categories"));
}

py::object missing_categories(py::object dataset, py::object comparison_dataset) {
    py::object series = bridge::import_attr("pandas", "Series");
    if (!py::isinstance(dataset, series) || !py::isinstance(comparison_dataset, series)) {
        bridge::raise(PyExc_TypeError,
                      "Both dataset and comparison_dataset must be of type pandas Series.");
    }
    py::set base = categories_of(dataset);
    py::set comparison = categories_of(comparison_dataset);
    std::size_t missing = 0;
    for (py::handle category : comparison) {
        missing += base.contains(category) ? 0 : 1;
    }
    return py::int_(missing);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Categorical-data metrics";
    family::define_family(m, kFamily);
    family::add_builtin_metric(
        m, kFamily,
        Function("missing_categories", "dataset, comparison_dataset")
            .returns("int")
            .doc("Number of categories of `comparison_dataset` that `dataset` lacks (missing "
                 "values are no category).")
            .impl([](py::object dataset, py::object comparison_dataset) {
                return missing_categories(dataset, comparison_dataset);
            }),
        "check_missing_categories");
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.metrics.categorical_data.metrics", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::categorical_data::metrics
