// Package tamrix_helmsy.core.pipelines.pipeline_steps: helpers shared by the steps of the
// library's pipelines, and the custom-measure leakage steps.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::pipeline_steps {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Helpers shared by pipeline steps";
    // The two concrete leakage steps, from their module on first use (it loads the measures).
    const std::string steps = "tamrix_helmsy.core.pipelines.pipeline_steps.leakage_steps";
    bridge::lazy_exports(m, {{"TargetCustomMetricLeakageStep", steps},
                             {"DemographicCustomMetricLeakageStep", steps}});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.pipeline_steps",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::pipeline_steps
