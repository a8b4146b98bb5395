// tamrix_helmsy.core.metrics.distribution_change.metrics: two-sample tests of whether one
// feature is distributed alike in a base and in a comparison dataset. Each metric's value is
// the test's p-value: a small value says the two samples are unlikely to share a distribution.
#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::distribution_change::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{"DistributionChangeMetric",
                                      "DISTRIBUTION_CHANGE_METRICS_REGISTRY",
                                      "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY",
                                      "proxy_distribution_change_metric",
                                      "register_distribution_change_metric",
                                      "distribution_change_metric",
                                      "_with_distribution_change_handler",
                                      "reset_metric_registry",
                                      "DISTRIBUTION_CHANGE_METRICS",
                                      "dataset"};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Distribution-change metrics";
    family::define_family(m, kFamily);
    family::add_builtin_metric(
        m, kFamily,
        Function("anderson_darling", "dataset, comparison_dataset")
            .returns("float")
            .doc("p-value of the k-sample Anderson-Darling test of the two samples; 1.0 when the "
                 "test cannot be made (an empty sample, a single value, all values equal).")
            .impl([](py::object dataset, py::object comparison_dataset) {
                py::list samples;
                samples.append(bridge::columns::computable(dataset));
                samples.append(bridge::columns::computable(comparison_dataset));
                py::object result;
                try {
                    // SciPy's default variant, named: leaving it out warns on every call that
                    // the old spelling goes away, with the same result.
                    result = bridge::import_attr("scipy.stats", "anderson_ksamp")(
                        samples, "variant"_a = "midrank");
                } catch (py::error_already_set &e) {
                    // SciPy refuses too few values with ValueError, or with IndexError when
                    // each sample holds one value.
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) {
                        throw;
                    }
                    return py::object(py::float_(1.0));
                }
                return py::object(result.attr("pvalue"));
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("kolmogorov_smirnov", "dataset, comparison_dataset")
            .returns("float")
            .doc("p-value of the two-sample Kolmogorov-Smirnov test of the two samples.")
            .impl([](py::object dataset, py::object comparison_dataset) {
                return py::object(bridge::import_attr("scipy.stats", "ks_2samp")(
                                      bridge::columns::computable(dataset),
                                      bridge::columns::computable(comparison_dataset))
                                      .attr("pvalue"));
            }));
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.metrics.distribution_change.metrics", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::distribution_change::metrics
